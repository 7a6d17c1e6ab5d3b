#include "vfs/StrellKroUpload.h"

#include <algorithm>
#include <functional>

#include "base/SeqPtr.h"
#include "framework/StrellCtlST.h"
#include "platform/Heap.h"
#include "vfs/KroUploadTexts.h"

namespace {

constexpr uintptr_t kSmallestPointer = 0x1000;

const WCHAR* CStr(const QtStr* s) { return s ? s->c_str() : u""; }

// Frees a path the prepare callback allocated, whatever happens after.
struct HeapBlockGuard {
  void* block;
  ~HeapBlockGuard() {
    if (block) HeapFree(GetProcessHeap(), 0, block);
  }
};

}  // namespace

StrellKroUpload::StrellKroUpload(uint64_t holdMs)
    : m_inNotifyTransfer(this), m_inNotifyRename(this), m_inNotifyRemove(this), m_outUpload(this), m_holdMs(holdMs) {}

StrellKroUpload::~StrellKroUpload() = default;

void StrellKroUpload::AddHandler(KroProvider kind, RefPtrConst<QtStr> mountPath, RefPtrConst<QtStr> rootPath,
                                 RefPtrConst<QtStr> moduleName, CompareFn compare, PrepareFn prepare) {
  Handler h;
  h.kind = kind;
  h.mountPath = std::move(mountPath);
  h.rootPath = std::move(rootPath);
  h.moduleName = std::move(moduleName);
  h.compare = compare;
  h.prepare = prepare;
  m_handlers.push_back(std::move(h));
}

StrellKroUpload::Handler& StrellKroUpload::HandlerAt(uint32_t idx) {
  KRO_ENSURE(idx < m_handlers.size(), "StrellKroUpload::HandlerAt");
  return m_handlers[idx];
}

uint64_t StrellKroUpload::Place(Handler& h, QtKroUploadEx&& transfer) {
  ++h.pendingCount;
  if (!h.freeSlots.empty()) {
    std::pop_heap(h.freeSlots.begin(), h.freeSlots.end(), std::greater<uint64_t>());
    const uint64_t i = h.freeSlots.back();
    h.freeSlots.pop_back();
    h.pending[i] = std::move(transfer);
    return i;
  }
  h.pending.push_back(std::move(transfer));
  return h.pending.size() - 1;
}

void StrellKroUpload::FreeSlot(Handler& h, uint64_t slot) {
  h.pending[slot] = QtKroUploadEx{nullptr, 0};
  h.freeSlots.push_back(slot);
  std::push_heap(h.freeSlots.begin(), h.freeSlots.end(), std::greater<uint64_t>());
}

void StrellKroUpload::ReleaseSlot(Handler& h) {
  --h.pendingCount;
  // An idle mount keeps at most three slots.
  if (h.pendingCount == 0 && h.pending.size() > 3) {
    std::vector<QtKroUploadEx>().swap(h.pending);
    std::vector<uint64_t>().swap(h.freeSlots);
  }
}

int64_t StrellKroUpload::Match(const Handler& h, const QtStr* path) const {
  int64_t best = -1;
  for (uint64_t i = 0; i < h.pending.size(); ++i) {
    const QtKroUploadEx& t = h.pending[i];
    if (!t.upload) continue;
    const QtStr* mine = t.upload->m_nativePath.Get();
    bool same;
    if (h.compare) {
      same = h.compare(CStr(path), CStr(mine)) == 0;
    } else {
      KRO_ENSURE_TEXT(path && mine, "m_ptr != nullptr", "RefPtr<class QtStr>::GetRef");
      same = path->AsSeq().Equals(mine->AsSeq(), SeqCmpOrdinalNoCase);
    }
    // The most recent upload of that name wins; of equal deadlines the
    // lowest slot.
    if (same && (best < 0 || t.deadline > h.pending[best].deadline)) best = static_cast<int64_t>(i);
  }
  return best;
}

void StrellKroUpload::OnTransfer(const QtKroNotifyTransfer& n) {
  Handler& h = HandlerAt(n.m_handlerIdx);
  RefPtr<QtKroUpload> u(new QtKroUpload);
  u->m_nativePath = n.m_nativePath;
  u->m_createdNewFile = n.m_createdNewFile;
  u->m_resizedFile = n.m_resizedFile;
  u->m_bytesWritten = n.m_bytesWritten;
  u->m_endedBy = n.m_endedBy;
  u->m_removed = false;
  const uint64_t deadline = Now() + m_holdMs;
  const uint64_t slot = Place(h, QtKroUploadEx{u, deadline});
  m_references.push_back(Reference{n.m_handlerIdx, slot, deadline});
}

void StrellKroUpload::OnRename(const QtKroNotifyRename& n) {
  Handler& from = HandlerAt(n.m_oldHandlerIdx);
  const int64_t slot = Match(from, n.m_oldNativePath.Get());
  if (slot < 0) return;
  from.pending[slot].upload->m_nativePath = n.m_newNativePath;
  if (n.m_newHandlerIdx == n.m_oldHandlerIdx) return;

  // The file moved to another mount: its notification goes out with that
  // mount's identity and callbacks, at the original deadline.
  Handler& to = HandlerAt(n.m_newHandlerIdx);
  QtKroUploadEx moved = std::move(from.pending[slot]);
  FreeSlot(from, static_cast<uint64_t>(slot));
  const uint64_t newSlot = Place(to, std::move(moved));
  ReleaseSlot(HandlerAt(n.m_oldHandlerIdx));
  for (Reference& r : m_references) {
    if (r.handlerIdx == n.m_oldHandlerIdx && r.slot == static_cast<uint64_t>(slot)) {
      r.handlerIdx = n.m_newHandlerIdx;
      r.slot = newSlot;
      break;
    }
  }
}

void StrellKroUpload::OnRemove(const QtKroNotifyRemove& n) {
  Handler& h = HandlerAt(n.m_handlerIdx);
  const int64_t slot = Match(h, n.m_path.Get());
  if (slot >= 0) h.pending[slot].upload->m_removed = true;
}

void StrellKroUpload::Emit(const Reference& ref) {
  Handler& h = HandlerAt(ref.handlerIdx);
  RefPtr<QtKroUpload> u = std::move(h.pending[ref.slot].upload);
  FreeSlot(h, ref.slot);
  u->m_provider = h.kind;
  u->m_mountPath = h.mountPath;
  u->m_rootPath = h.rootPath;
  const PrepareFn prepare = h.prepare;
  const RefPtrConst<QtStr> moduleName = h.moduleName;
  ReleaseSlot(h);

  if (prepare) {
    const WCHAR* arg = CStr(u->m_nativePath.Get());
    const WCHAR* result = prepare(arg);
    const uintptr_t value = reinterpret_cast<uintptr_t>(result);
    if (result != arg) {
      if (value < kSmallestPointer) {
        ncwstring text(KroUploadTexts::kPrefix);
        if (moduleName) {
          text.append(moduleName->AsSeq());
          text.append(KroUploadTexts::kModuleSeparator);
        }
        text.append(KroUploadTexts::kPrepareFailed);
        if (value != 0) {
          text.append(KroUploadTexts::kByReturning);
          text += ncwstring::FromNumber(value, 16);
        }
        throw Exit(ErrCls::Strell, 0, text.AsSeq());
      }
      HeapBlockGuard guard{const_cast<WCHAR*>(result)};
      u->m_nativePath = new QtStr(SeqPtr<WCHAR>(result, WideStrLen(result)));
    }
  }
  PutQuantum(m_outUpload, u);
}

void StrellKroUpload::Run() {
  StrellCtlST* ctl = GetController();
  InPort* ins[] = {&m_inNotifyTransfer, &m_inNotifyRename, &m_inNotifyRemove};
  for (;;) {
    bool ended = false;
    try {
      if (!ctl->HasInput(ins, 3)) ctl->WaitInPort(ins, 3);
    } catch (WaitAbandoned&) {
      ended = true;
    }
    if (ended) break;

    // All input of the pass first, in the order it was sent, so that a
    // rename that arrives with the deadline is still folded in.
    ClearTick();
    while (RefPtr<Quantum> q = ctl->GetQuantum(ins, 3)) {
      if (const QtKroNotifyTransfer* t = q.DynCast<QtKroNotifyTransfer>())
        OnTransfer(*t);
      else if (const QtKroNotifyRename* r = q.DynCast<QtKroNotifyRename>())
        OnRename(*r);
      else if (const QtKroNotifyRemove* m = q.DynCast<QtKroNotifyRemove>())
        OnRemove(*m);
      else
        KRO_ENSURE_TEXT(false, "!\"unexpected quantum\"", "StrellKroUpload::Run");
    }

    ClearTick();
    uint64_t emitted = 0;
    for (; emitted < m_references.size(); ++emitted) {
      const Reference ref = m_references[emitted];
      if (ref.deadline > Now()) {
        ctl->AddTimer(ref.deadline, TimerType::Soft);
        break;
      }
      Emit(ref);
    }
    m_references.erase(m_references.begin(), m_references.begin() + static_cast<int64_t>(emitted));
  }

  // No more input can come: everything still pending leaves now, in
  // arrival order.
  for (const Reference& ref : m_references) Emit(ref);
  m_references.clear();
}
