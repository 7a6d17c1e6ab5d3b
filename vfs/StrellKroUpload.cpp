#include "vfs/StrellKroUpload.h"

#include <algorithm>
#include <functional>
#include <utility>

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

std::u16string_view View(const QtStr* s) {
  if (!s) return std::u16string_view();
  const SeqPtr<WCHAR> q = s->AsSeq();
  return std::u16string_view(q.data(), q.size());
}

// The characters that end a folder's name within a native path of the
// mount's kind: a local path takes either slash (the platform maps "\" to
// "/"; a name's own "\" is carried as another character there). Every
// other mount's paths are the "/"-separated paths it is given, where "\"
// is part of a name: a remote server's, an event handler's and a plug-in
// module's.
std::u16string_view Separators(KroProvider kind) {
  switch (kind) {
    case KroProvider::StrellKroWinProvider:
      return u"\\/";
    default:
      return u"/";
  }
}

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
  uint64_t i;
  if (!h.freeSlots.empty()) {
    std::pop_heap(h.freeSlots.begin(), h.freeSlots.end(), std::greater<uint64_t>());
    i = h.freeSlots.back();
    h.freeSlots.pop_back();
    h.pending[i] = std::move(transfer);
  } else {
    h.pending.push_back(std::move(transfer));
    i = h.pending.size() - 1;
  }
  QtKroUploadEx& t = h.pending[i];
  if (h.Indexed()) t.where = h.byPath.emplace(View(t.upload->m_nativePath.Get()), i);
  return i;
}

StrellKroUpload::QtKroUploadEx StrellKroUpload::TakeOut(Handler& h, uint64_t slot) {
  QtKroUploadEx t = std::move(h.pending[slot]);
  h.pending[slot] = QtKroUploadEx{};
  if (h.Indexed()) h.byPath.erase(t.where);
  h.freeSlots.push_back(slot);
  std::push_heap(h.freeSlots.begin(), h.freeSlots.end(), std::greater<uint64_t>());
  return t;
}

void StrellKroUpload::ReleaseSlot(Handler& h) {
  --h.pendingCount;
  // An idle mount keeps at most three slots.
  if (h.pendingCount == 0 && h.pending.size() > 3) {
    std::vector<QtKroUploadEx>().swap(h.pending);
    std::vector<uint64_t>().swap(h.freeSlots);
  }
}

int64_t StrellKroUpload::Match(const Handler& h, const QtStr* path) {
  int64_t best = -1;
  auto better = [&](uint64_t i) {
    return best < 0 || h.pending[i].deadline > h.pending[best].deadline ||
           (h.pending[i].deadline == h.pending[best].deadline && i < static_cast<uint64_t>(best));
  };
  if (h.Indexed()) {
    KRO_ENSURE_TEXT(path, "m_ptr != nullptr", "RefPtr<class QtStr>::GetRef");
    const auto [first, last] = h.byPath.equal_range(View(path));
    for (auto it = first; it != last; ++it)
      if (better(it->second)) best = static_cast<int64_t>(it->second);
    return best;
  }
  // The module's comparison: every pending transfer is asked in slot order.
  const WCHAR* wanted = CStr(path);
  for (uint64_t i = 0; i < h.pending.size(); ++i) {
    const QtKroUploadEx& t = h.pending[i];
    if (!t.upload) continue;
    if (h.compare(wanted, CStr(t.upload->m_nativePath.Get())) == 0 && better(i)) best = static_cast<int64_t>(i);
  }
  return best;
}

void StrellKroUpload::SetNativePath(Handler& h, uint64_t slot, RefPtrConst<QtStr> path) {
  QtKroUploadEx& t = h.pending[slot];
  t.upload->m_nativePath = std::move(path);
  if (!h.Indexed()) return;
  auto node = h.byPath.extract(t.where);
  node.key() = View(t.upload->m_nativePath.Get());
  t.where = h.byPath.insert(std::move(node));
}

void StrellKroUpload::MoveBeneath(Handler& h, std::u16string_view oldPath, std::u16string_view newPath) {
  // The index orders paths by code units, so the paths that begin with the
  // folder's path and a separator lie together.
  std::vector<uint64_t> beneath;
  std::u16string prefix(oldPath);
  prefix.push_back(u'/');
  for (const char16_t sep : Separators(h.kind)) {
    prefix.back() = sep;
    for (auto it = h.byPath.lower_bound(prefix); it != h.byPath.end() && it->first.starts_with(prefix); ++it)
      beneath.push_back(it->second);
  }
  // Rewritten only after the walk: a new path may sort into the range.
  for (const uint64_t slot : beneath) {
    const std::u16string_view rest = View(h.pending[slot].upload->m_nativePath.Get()).substr(oldPath.size());
    ncwstring moved(SeqPtr<WCHAR>(newPath.data(), newPath.size()));
    moved.append(SeqPtr<WCHAR>(rest.data(), rest.size()));
    SetNativePath(h, slot, RefPtrConst<QtStr>(new QtStr(std::move(moved))));
  }
}

StrellKroUpload::Reference& StrellKroUpload::ReferenceOf(uint64_t refSeq) {
  KRO_ENSURE(refSeq >= m_firstRefSeq && refSeq - m_firstRefSeq < m_references.size(), "StrellKroUpload::ReferenceOf");
  return m_references[refSeq - m_firstRefSeq];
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
  const uint64_t refSeq = m_firstRefSeq + m_references.size();
  QtKroUploadEx t;
  t.upload = std::move(u);
  t.deadline = deadline;
  t.refSeq = refSeq;
  const uint64_t slot = Place(h, std::move(t));
  m_references.push_back(Reference{n.m_handlerIdx, slot, deadline});
}

void StrellKroUpload::OnRename(const QtKroNotifyRename& n) {
  Handler& from = HandlerAt(n.m_oldHandlerIdx);
  const int64_t found = Match(from, n.m_oldNativePath.Get());
  if (n.m_newHandlerIdx == n.m_oldHandlerIdx) {
    if (found >= 0) SetNativePath(from, static_cast<uint64_t>(found), n.m_newNativePath);
    // A folder's rename: whatever was uploaded beneath it is now beneath
    // the new name.
    if (from.Indexed() && !View(n.m_oldNativePath.Get()).empty() && n.m_newNativePath)
      MoveBeneath(from, View(n.m_oldNativePath.Get()), View(n.m_newNativePath.Get()));
    return;
  }
  if (found < 0) return;

  // The file moved to another mount: its notification goes out with that
  // mount's identity and callbacks, at the original deadline.
  Handler& to = HandlerAt(n.m_newHandlerIdx);
  QtKroUploadEx moved = TakeOut(from, static_cast<uint64_t>(found));
  moved.upload->m_nativePath = n.m_newNativePath;
  const uint64_t refSeq = moved.refSeq;
  const uint64_t newSlot = Place(to, std::move(moved));
  ReleaseSlot(from);
  Reference& r = ReferenceOf(refSeq);
  r.handlerIdx = n.m_newHandlerIdx;
  r.slot = newSlot;
}

void StrellKroUpload::OnRemove(const QtKroNotifyRemove& n) {
  Handler& h = HandlerAt(n.m_handlerIdx);
  const int64_t slot = Match(h, n.m_path.Get());
  if (slot >= 0) h.pending[slot].upload->m_removed = true;
}

void StrellKroUpload::Emit(const Reference& ref) {
  Handler& h = HandlerAt(ref.handlerIdx);
  RefPtr<QtKroUpload> u = TakeOut(h, ref.slot).upload;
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
    while (!m_references.empty()) {
      const Reference ref = m_references.front();
      if (ref.deadline > Now()) {
        ctl->AddTimer(ref.deadline, TimerType::Soft);
        break;
      }
      // Off the list first: the put in Emit may suspend this fiber.
      m_references.pop_front();
      ++m_firstRefSeq;
      Emit(ref);
    }
  }

  // No more input can come: everything still pending leaves now, in
  // arrival order.
  while (!m_references.empty()) {
    const Reference ref = m_references.front();
    m_references.pop_front();
    ++m_firstRefSeq;
    Emit(ref);
  }
}
