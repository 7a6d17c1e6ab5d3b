#include "framework/StrellCtlST.h"

#include <chrono>

#include <utility>

#include "base/NumCast.h"
#include "base/PerfTimer.h"
#include "base/WaitForManyObjects.h"
#include "framework/StrellDrivenClock.h"
#include "platform/Event.h"
#include "platform/Fiber.h"
#include "platform/Wait.h"
#include "platform/WinError.h"

namespace {

bool InArray(const InPort* in, InPort* const* a, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (a[i] == in) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries and the component table

StrellCtlST::ComponentEntry::~ComponentEntry() {
  if (fiber) DeleteFiber(fiber);
  fiber = nullptr;
  putQuantum.Reset();
  waitObjects.reset();
  putReceivers.reset();
  // m_c deletes the component when it owns it; its ports unlink themselves.
}

void StrellCtlST::ComponentEntry::ResetWait() {
  workSeq = kNone;
  outWaitSeq = kNone;
  deadline = kNone;
  waitA = waitB = nullptr;
  nWaitA = nWaitB = 0;
  waitOut = nullptr;
  nWaitOut = 0;
  waitObjects.clear();
  hardTimer = exitChild = exitParent = unlinkWaitPort = needFlush = foreignWait = false;
  quietEpoch = kNone;
}

StrellCtlST::Components::~Components() {
  // Entries left after Run (Run never called, or ended by an exception)
  // go with the table; their fibers have been unwound or never ran.
  for (uint64_t i = 0; i < m_entries.size(); ++i) {
    if (ComponentEntry* e = m_entries[i]) {
      e->m_c->m_strellCtlIndex = StrellComponent::InvalidStrellCtlIndex;
      m_entries[i] = nullptr;
      delete e;
    }
  }
}

void StrellCtlST::Components::Add(ComponentEntry* entry) {
  KRO_ENSURE(entry->m_c->m_strellCtlIndex == StrellComponent::InvalidStrellCtlIndex,
             "StrellCtlST::Components::Add");
  uint64_t index;
  if (!m_freeIndexes.empty()) {
    index = m_freeIndexes.back();
    m_freeIndexes.pop_back();
  } else {
    index = m_entries.size();
    m_entries.push_back(nullptr);
  }
  entry->m_c->m_strellCtlIndex = static_cast<int64_t>(index);
  m_entries[index] = entry;
  const uint64_t words = (m_entries.size() + 63) >> 6;
  if (m_awake.size() < words) m_awake.SetCount(words);
  MarkAwake(index);
}

// Both run for every entry the scan visits: the word that holds the
// answer is looked at first, the others only when it holds none.
__attribute__((always_inline)) inline uint64_t StrellCtlST::Components::NextAwake(uint64_t from,
                                                                                  uint64_t end) const {
  const uint64_t words = m_awake.s_;
  uint64_t w = from >> 6;
  if (w >= words) return end;
  uint64_t bits = m_awake.p_[w] & (~uint64_t(0) << (from & 63));
  while (!bits) {
    if (++w >= words || (w << 6) >= end) return end;
    bits = m_awake.p_[w];
  }
  const uint64_t i = (w << 6) + static_cast<uint64_t>(__builtin_ctzll(bits));
  return i < end ? i : end;
}

__attribute__((always_inline)) inline uint64_t StrellCtlST::Components::PrevAwake(uint64_t below) const {
  const uint64_t words = m_awake.s_;
  if (below == 0 || words == 0) return kNone;
  uint64_t last = below - 1;
  uint64_t w = last >> 6;
  uint64_t bits;
  if (w >= words) {
    w = words - 1;
    bits = m_awake.p_[w];
  } else {
    bits = m_awake.p_[w] & (~uint64_t(0) >> (63 - (last & 63)));
  }
  while (!bits) {
    if (w == 0) return kNone;
    bits = m_awake.p_[--w];
  }
  return (w << 6) + 63 - static_cast<uint64_t>(__builtin_clzll(bits));
}

void StrellCtlST::Components::Remove(uint64_t i) {
  KRO_ENSURE(i < m_entries.size(), "StrellCtlST::Components::Remove");
  KRO_ENSURE(m_entries[i] != 0, "StrellCtlST::Components::Remove");
  ComponentEntry* e = m_entries[i];
  e->m_c->m_strellCtlIndex = StrellComponent::InvalidStrellCtlIndex;
  m_entries[i] = nullptr;
  MarkAsleep(i);
  m_freeIndexes.push_back(i);
  delete e;
}

StrellCtlST::ComponentEntry* StrellCtlST::Components::Find(const StrellComponent* c) const {
  if (!c || c->m_strellCtlIndex == StrellComponent::InvalidStrellCtlIndex) return nullptr;
  KRO_ENSURE(static_cast<uint64_t>(c->m_strellCtlIndex) < m_entries.size(), "StrellCtlST::Components::Find");
  return m_entries[static_cast<uint64_t>(c->m_strellCtlIndex)];
}

uint64_t StrellCtlST::Components::NrLiveEntries() const {
  KRO_ENSURE(m_entries.size() >= m_freeIndexes.size(), "StrellCtlST::Components::NrLiveEntries");
  return m_entries.size() - m_freeIndexes.size();
}

void StrellCtlST::Components::FillHoles() {
  uint64_t holes = m_freeIndexes.size();
  uint64_t size = m_entries.size();
  if (2 * holes <= size) return;
  uint64_t live = NrLiveEntries();
  if (live == 0) {
    m_entries.clear();
    m_freeIndexes.clear();
    m_awake.clear();
    return;
  }
  // Move the last live entries into the first holes until the live ones
  // fill 0 .. live - 1.
  uint64_t srcIndex = size;
  uint64_t destIndex = 0;
  for (;;) {
    while (destIndex < size && m_entries[destIndex]) ++destIndex;
    if (destIndex >= live) break;
    do {
      KRO_ENSURE(srcIndex > 0, "StrellCtlST::Components::FillHoles");
      --srcIndex;
    } while (!m_entries[srcIndex]);
    KRO_ENSURE(destIndex < srcIndex, "StrellCtlST::Components::FillHoles");
    m_entries[destIndex] = m_entries[srcIndex];
    m_entries[srcIndex] = nullptr;
    m_entries[destIndex]->m_c->m_strellCtlIndex = static_cast<int64_t>(destIndex);
  }
  m_entries.SetCount(live);
  m_freeIndexes.clear();
  // Entries moved: every live one is looked at again.
  m_awake.clear();
  m_awake.SetCount((live + 63) >> 6);
  for (uint64_t i = 0; i < live; ++i) MarkAwake(i);
}

// ---------------------------------------------------------------------------
// Construction, adding and removing components

StrellCtlST::~StrellCtlST() {
  m_candidates.reset();
  m_deadlineEntries.reset();
  m_waitHandles.reset();
  m_waitHandleEntries.reset();
  m_probedEntries.reset();
  m_quietEntries.reset();
  m_flushEntries.reset();
  m_probedHandles.reset();
  m_woken.reset();
  m_foreignWaiters.reset();
}

void StrellCtlST::AddComponent(OwnPtr<StrellComponent> c, SeqPtr<WCHAR> name) {
  AddComponent(std::move(c), name, StrellLinks(), ComponentRole::Root);
}

void StrellCtlST::AddComponent(OwnPtr<StrellComponent> owned, SeqPtr<WCHAR> name, const StrellLinks& links,
                               ComponentRole role) {
  StrellComponent* c = owned.Get();
  if (c->m_strellCtlIndex != StrellComponent::InvalidStrellCtlIndex) {
    // The table owns it already: the caller's holder must not delete it.
    owned.Release();
    throw ComponentAlreadyAdded();
  }
  if (m_executing) {
    basic_ncstring<WCHAR> full(m_executing->m_name);
    full.append(u"/");
    full.append(name);
    c->m_name = std::move(full);
  } else {
    c->m_name = basic_ncstring<WCHAR>(name);
    ClearTick();
  }

  ComponentCategory category = c->GetKind();
  if (role == ComponentRole::Root && category != ComponentCategory::Filter) throw SourceOrSinkCannotBeRoot();

  OwnPtr<ComponentEntry> entry(new ComponentEntry(std::move(owned)));
  ComponentEntry* e = entry.Get();
  e->root = role == ComponentRole::Root;
  e->filter = category == ComponentCategory::Filter;
  e->category = category;
  switch (c->GetOrphanMode()) {
    case OrphanMode::ExitImmediately: e->linger = false; break;
    case OrphanMode::LingerWithInput: e->linger = true; break;
    default: e->linger = category != ComponentCategory::Source; break;
  }
  e->ResetWait();
  e->state = kRunning;
  FiberStackParams sp = c->GetStackParams();
  e->fiber = CreateFiberEx(sp.commitSize, sp.reserveSize, sp.floatSwitch ? FIBER_FLAG_FLOAT_SWITCH : 0,
                           &StrellComponent::FiberStart, c);
  if (!e->fiber) throw CreateFiberFailed();
  e->workSeq = NextSeqNr();
  m_components.Add(entry.Release());
  if (RefPtr<StrellDebugger> d = DebuggerFor(StrellDebugger::kComponentAdded))
    d->ComponentAdded(c, role, category, c->GetOrphanMode());

  StrellComponent* prev = m_executing;
  ComponentEntry* prevEntry = m_executingEntry;
  try {
    AddLinks(links);
    e->state = kSettingUp;
    m_executing = c;
    m_executingEntry = e;
    c->m_controller = this;
    c->SetUpChildren();
    c->m_controller = nullptr;
    m_executing = prev;
    m_executingEntry = prevEntry;
    e->state = kRunning;
  } catch (...) {
    c->m_controller = nullptr;
    m_executing = prev;
    m_executingEntry = prevEntry;
    AbortAdd(e);
    throw;
  }
}

// Takes a component whose linking or set-up failed out of the graph again:
// its ports are unlinked and its entry removed (which deletes the component
// when the table owns it). Its fiber never ran, so nothing needs unwinding.
// Children it added already lose their parent and end as orphans.
void StrellCtlST::AbortAdd(ComponentEntry* e) {
  StrellComponent* c = e->m_c.Get();
  e->state = kRunning;
  const datavect<InPort*>& ins = c->GetInPorts();
  for (uint64_t i = 0; i < ins.size(); ++i) RemoveInPort(ins[i]);
  const datavect<OutPort*>& outs = c->GetOutPorts();
  for (uint64_t i = 0; i < outs.size(); ++i) RemoveOutPort(outs[i]);
  ForgetEntry(e);
  m_components.Remove(static_cast<uint64_t>(c->m_strellCtlIndex));
}

void StrellCtlST::RemoveComponent(uint64_t i) {
  ComponentEntry* e = m_components.m_entries[i];
  StrellComponent* c = e->m_c.Get();
  if (RefPtr<StrellDebugger> d = DebuggerFor(StrellDebugger::kComponentRemoved)) d->ComponentRemoved(c);
  ++m_seqNr;

  // Wake the parents that wait for a child's exit.
  OutPort& errOut = c->GetErrorOutPort();
  for (uint64_t k = 0; k < errOut.Size(); ++k) {
    ComponentEntry* pe = m_components.Find(errOut.At(k)->m_owner);
    if (pe && pe->exitChild && m_seqNr < pe->workSeq) {
      pe->workSeq = m_seqNr;
      pe->idle = false;
      m_components.MarkAwake(static_cast<uint64_t>(pe->m_c->m_strellCtlIndex));
    }
  }
  // Wake the children that wait for their parent's exit: those whose error
  // out-port feeds one of this component's error in-ports.
  SeqPtr<char> errType = QuantumTypeIdOf<QtError>();
  const datavect<InPort*>& ins = c->GetInPorts();
  for (uint64_t k = 0; k < ins.size(); ++k) {
    InPort* in = ins[k];
    if (!in->GetTypeName().Equals(errType)) continue;
    for (uint64_t j = 0; j < in->EndPointList<OutPort>::Size(); ++j) {
      OutPort* o = in->EndPointList<OutPort>::At(j);
      StrellComponent* child = o->m_owner;
      if (!child || &child->GetErrorOutPort() != o) continue;
      ComponentEntry* ce = m_components.Find(child);
      if (ce && ce->exitParent && m_seqNr < ce->workSeq) {
        ce->workSeq = m_seqNr;
        ce->idle = false;
        m_components.MarkAwake(static_cast<uint64_t>(ce->m_c->m_strellCtlIndex));
      }
    }
  }

  FinalSwitch(e);
  ForgetEntry(e);
  m_components.Remove(i);
}

// Lets an unfinished fiber unwind: its pending wait or put raises
// MustUnload, its stack unwinds and the fiber ends in FiberDone. A fiber
// that never ran has nothing on its stack and is only deleted.
void StrellCtlST::FinalSwitch(ComponentEntry* e) {
  if (!e->fiber || e->state == kFinished || !e->started) return;
  e->mustUnload = true;
  SwitchToComponent(e);
  if (m_fiberDone) {
    if (e->state == kPutting) --m_nPutting;
    e->state = kFinished;
  }
}

void StrellCtlST::SwitchToComponent(ComponentEntry* e) {
  StrellComponent* c = e->m_c.Get();
  StrellComponent* prev = m_executing;
  ComponentEntry* prevEntry = m_executingEntry;
  m_executing = c;
  m_executingEntry = e;
  c->m_controller = this;
  c->ClearTick();
  e->started = true;
  e->idle = false;  // what it does now is seen by the next scan
  if (c->m_strellCtlIndex >= 0) m_components.MarkAwake(static_cast<uint64_t>(c->m_strellCtlIndex));
  m_fiberDone = false;
  SwitchToFiber(e->fiber);
  c->m_controller = nullptr;
  m_executing = prev;
  m_executingEntry = prevEntry;
}

// Called on the executing component's fiber: back to the controller.
void StrellCtlST::SuspendExecuting() {
  m_fiberDone = false;
  SwitchToFiber(m_ctlFiber);
}

StrellCtlST::ComponentEntry* StrellCtlST::FindExecutingEntry() {
  if (!m_executing) throw NoExecutingComponent();
  if (m_executingEntry) return m_executingEntry;
  ComponentEntry* e = m_components.Find(m_executing);
  if (!e) throw ExecutingComponentNotFound();
  return e;
}

// ---------------------------------------------------------------------------
// Operations of the executing component

bool StrellCtlST::TestAndClearFlag() {
  bool f = m_newCycle;
  m_newCycle = false;
  return f;
}

void StrellCtlST::AddWaitObject(HANDLE h, SeqPtr<WCHAR> where, uint32_t line) {
  ComponentEntry* e = ExecutingEntry();
  if (RefPtr<StrellDebugger> d = DebuggerFor(StrellDebugger::kComponentSettings)) {
    ncwstring text(where);
    d->WaitObjectAdded(m_executing, text.AsSeq().data(), line);
  }
  if (e->filter) throw OnlySourcesAndSinksCanUseWaitObjects();
  e->waitObjects.push_back(h);
  e->quietEpoch = kNone;
}

void StrellCtlST::AddTimerIn(uint64_t ms, TimerType type) { AddTimer(Now() + ms, type); }

void StrellCtlST::AddTimer(uint64_t tick, TimerType type) {
  ComponentEntry* e = ExecutingEntry();
  if (RefPtr<StrellDebugger> d = DebuggerFor(StrellDebugger::kComponentSettings)) {
    uint64_t now = m_executing->Now();
    d->TimerAdded(m_executing, tick > now ? tick - now : 0, type);
  }
  if (tick < e->deadline) e->deadline = tick;
  if (type == TimerType::Hard) e->hardTimer = true;
}

void StrellCtlST::AddExitChild() {
  ComponentEntry* e = ExecutingEntry();
  if (RefPtr<StrellDebugger> d = DebuggerFor(StrellDebugger::kComponentSettings)) d->ExitChildAdding(m_executing);
  e->exitChild = true;
}
void StrellCtlST::AddExitParent() {
  ComponentEntry* e = ExecutingEntry();
  if (RefPtr<StrellDebugger> d = DebuggerFor(StrellDebugger::kComponentSettings)) d->ExitParentAdding(m_executing);
  e->exitParent = true;
}
void StrellCtlST::AddUnlinkWaitPort() {
  ComponentEntry* e = ExecutingEntry();
  if (RefPtr<StrellDebugger> d = DebuggerFor(StrellDebugger::kComponentSettings))
    d->UnlinkWaitPortAdding(m_executing);
  e->unlinkWaitPort = true;
}
void StrellCtlST::SetHaveWork() {
  ComponentEntry* e = ExecutingEntry();
  if (RefPtr<StrellDebugger> d = DebuggerFor(StrellDebugger::kComponentSettings)) d->HaveWorkSetting(m_executing);
  e->workSeq = NextSeqNr();
}
void StrellCtlST::SetNeedFlush() {
  ComponentEntry* e = ExecutingEntry();
  if (RefPtr<StrellDebugger> d = DebuggerFor(StrellDebugger::kComponentSettings)) d->NeedFlushSetting(m_executing);
  e->needFlush = true;
}
void StrellCtlST::ClearHaveWork() { ExecutingEntry()->workSeq = kNone; }

void StrellCtlST::FiberDone() {
  if (!m_executing) throw NoExecutingComponent();
  if (GetCurrentFiber() == m_ctlFiber) throw ComponentDoesNotUseFiber();
  m_fiberDone = true;
  SwitchToFiber(m_ctlFiber);
  KRO_ENSURE_TEXT(false, "!\"StrellCtlST: The final switch to the controller fiber returned to the component fiber\"",
                  "StrellCtlST::FiberDone");
  __builtin_unreachable();
}

void StrellCtlST::WaitInPort(InPort* const* a, uint64_t na, InPort* const* b, uint64_t nb, OutPort* const* outs,
                             uint64_t nouts) {
  ComponentEntry* e = ExecutingEntry();
  if (e->state != kRunning) throw InappropriateWaitInPort();
  e->waitA = a;
  e->nWaitA = na;
  e->waitB = b;
  e->nWaitB = nb;
  e->waitOut = outs;
  e->nWaitOut = nouts;
  m_executing->m_inputChanged = true;
  m_components.MarkAwake(static_cast<uint64_t>(m_executing->m_strellCtlIndex));
  // Puts tell only a port's owner: a wait on ports of other owners (or of
  // none) has its fronts looked at in every scan.
  bool foreign = false;
  for (uint64_t i = 0; i < na; ++i)
    if (a[i]->m_owner != m_executing) foreign = a[i]->m_foreignWaited = true;
  for (uint64_t i = 0; i < nb; ++i)
    if (b[i]->m_owner != m_executing) foreign = b[i]->m_foreignWaited = true;
  e->foreignWait = foreign;
  if (foreign && !e->foreignListed) {
    e->foreignListed = true;
    m_foreignWaiters.push_back(e);
  }
  if (nouts) e->outWaitSeq = NextSeqNr();
  // A wait on no objects is never probed: the objects kept from earlier
  // probes go now, not when the component next waits on objects.
  if (e->waitObjects.empty()) e->probeCache.Release();
  SuspendExecuting();
  if (e->mustUnload) throw StrellComponent::MustUnload();
  e->ResetWait();
  if (e->abandoned) {
    e->abandoned = false;
    throw StrellComponent::WaitAbandoned();
  }
}

void StrellCtlST::WaitInPort(InPort* const* ins, uint64_t count) { WaitInPort(ins, count, nullptr, 0, nullptr, 0); }

void StrellCtlST::WaitInPort(const datavect<InPort*>& ins) {
  WaitInPort(ins.p_, ins.size(), nullptr, 0, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Puts and back-pressure

bool StrellCtlST::CanPutAll(const OutPort* out) const {
  const auto& peers = out->Peers();
  for (uint64_t i = 0, n = peers.size(); i < n; ++i)
    if (!HasRoom(peers[i])) return false;
  return true;
}

void StrellCtlST::PutNoWait(OutPort* out, RefPtr<Quantum> q) {
  if (!q) return;
  const auto& peers = out->Peers();
  uint64_t n = peers.size();
  if (n == 0) {
    // Nobody listens: the quantum is dropped.
    if (RefPtr<StrellDebugger> d = DebuggerFor(StrellDebugger::kMessageDiscarded)) d->MessageDiscarded(q, out);
    return;
  }
  uint64_t seq = NextSeqNr();
  RefPtr<StrellDebugger> d = DebuggerFor(StrellDebugger::kMessageSent);
  for (uint64_t i = 0; i + 1 < n; ++i) {
    if (d) d->MessageSent(q, out, peers[i], SendReason::Regular);
    InputChanged(peers[i], seq);
    peers[i]->Put(q, seq);
  }
  if (d) d->MessageSent(q, out, peers[n - 1], SendReason::Regular);
  InputChanged(peers[n - 1], seq);
  peers[n - 1]->Put(std::move(q), seq);
}

template <class Inappropriate>
StrellCtlST::ComponentEntry* StrellCtlST::PuttingEntry() {
  ComponentEntry* e = ExecutingEntry();
  if (e->state == kPutting || e->state == kFinished) throw Inappropriate();
  return e;
}

// Only a running component's own out-ports are held back, and only while a
// receiver has no room.
bool StrellCtlST::PutPassesAtOnce(const ComponentEntry* e, const OutPort* out) const {
  return e->state == kSettingUp || out->m_owner != m_executing || CanPutAll(out);
}

bool StrellCtlST::PutQuantum(OutPort* out, RefPtr<Quantum> q) {
  ComponentEntry* e = PuttingEntry<InappropriatePutQuantum>();
  if (!q) return true;
  if (PutPassesAtOnce(e, out)) {
    PutNoWait(out, std::move(q));
    return true;
  }
  const auto& peers = out->Peers();
  e->putReceivers.clear();
  for (uint64_t i = 0, n = peers.size(); i < n; ++i) e->putReceivers.push_back(peers[i]);
  if (e->putReceivers.empty()) return true;
  e->state = kPutting;
  ++m_nPutting;
  e->putRecheck = true;
  e->putOut = out;
  e->putQuantum = std::move(q);
  e->delivered = 0;
  TryDeliver(e, kDeliverFirstAttempt);
  if (e->state != kPutting) return true;
  e->putSeq = NextSeqNr();
  SuspendExecuting();
  if (e->mustUnload) throw StrellComponent::MustUnload();
  if (e->abandoned) {
    e->abandoned = false;
    throw StrellComponent::WaitAbandoned();
  }
  return false;
}

bool StrellCtlST::TryPutQuantum(OutPort* out, RefPtr<Quantum> q) {
  ComponentEntry* e = PuttingEntry<InappropriateTryPutQuantum>();
  if (!q) return true;
  if (!PutPassesAtOnce(e, out)) return false;
  PutNoWait(out, std::move(q));
  return true;
}

bool StrellCtlST::TryPutThroughCarried(OutPort* carried, RefPtr<Quantum>& q) {
  ComponentEntry* e = PuttingEntry<InappropriatePutQuantum>();
  if (!q) return true;
  // A trace names the port a message left by: the caller's own port then.
  if (DebuggerFor(StrellDebugger::kMessageSent | StrellDebugger::kMessageDiscarded)) return false;
  // The running component's own port would be held back while a receiver
  // has no room.
  if (e->state != kSettingUp && !CanPutAll(carried)) return false;
  PutNoWait(carried, std::move(q));
  return true;
}

bool StrellCtlST::CanPut(OutPort* out) { return PutPassesAtOnce(PuttingEntry<InappropriateCanPut>(), out); }

void StrellCtlST::TryDeliver(ComponentEntry* e, uint32_t flags) {
  bool recheck = e->putRecheck;
  e->putRecheck = false;
  const bool force = (flags & kDeliverForce) != 0;
  const bool firstAttempt = (flags & kDeliverFirstAttempt) != 0;
  bool deliveredInWalk = false;
  bool sawNoRoom = false;
  uint64_t i = 0;
  while (i < e->putReceivers.size()) {
    InPort* r = e->putReceivers[i];
    SendReason how = SendReason::Regular;
    bool deliver = HasRoom(r);
    if (!deliver && force) {
      deliver = true;
      how = SendReason::ForcedByComponentExit;
    }
    if (!deliver && !sawNoRoom) {
      sawNoRoom = true;
      // The receiver at the head of the list was tested on an earlier
      // attempt; it is tested again only when something changed.
      bool headOfList = !deliveredInWalk && i == 0;
      if ((!headOfList || firstAttempt || recheck) && BlockingCycle(e, r)) {
        deliver = true;
        how = SendReason::ForcedByDeadlock;
      }
    }
    if (!deliver) {
      if (RefPtr<StrellDebugger> d = DebuggerFor(StrellDebugger::kMessageBlockedInSend))
        d->MessageBlockedInSend(e->putQuantum, e->putOut, r, firstAttempt);
      ++i;
      continue;
    }
    if (!deliveredInWalk) {
      ++m_seqNr;
      deliveredInWalk = true;
    }
    if (RefPtr<StrellDebugger> d = DebuggerFor(StrellDebugger::kMessageSent))
      d->MessageSent(e->putQuantum, e->putOut, r, how);
    InputChanged(r, m_seqNr);
    r->Put(e->putQuantum, m_seqNr);
    ++e->delivered;
    e->putReceivers.erase(i, 1);
  }
  if (e->putReceivers.empty()) {
    // Everything reached (or nothing left to reach: a quantum whose
    // receivers were all unlinked is dropped).
    if (e->delivered == 0) {
      if (RefPtr<StrellDebugger> d = DebuggerFor(StrellDebugger::kMessageDiscarded))
        d->MessageDiscarded(e->putQuantum, e->putOut);
    }
    e->state = kRunning;
    --m_nPutting;
    e->putSeq = kNone;
    e->putRecheck = false;
    e->putOut = nullptr;
    e->putQuantum.Reset();
    e->delivered = 0;
  }
}

// Follows blocked putters from the receiver's owner through their first
// receivers. A cycle back to the putter means the components wait for room
// in each other's stores: the putter may then exceed the limit once. The
// walk visits each live entry at most once, so a loop of other putters that
// does not pass through this one cannot keep it going.
bool StrellCtlST::BlockingCycle(const ComponentEntry* putter, const InPort* receiver) const {
  const StrellComponent* owner = receiver->m_owner;
  uint64_t budget = m_components.NrLiveEntries();
  for (;;) {
    const ComponentEntry* ce = m_components.Find(owner);
    if (!ce || ce->state != kPutting) return false;
    if (ce == putter) return true;
    if (ce->putReceivers.empty()) return false;
    if (budget == 0) return false;
    --budget;
    owner = ce->putReceivers[0]->m_owner;
  }
}

void StrellCtlST::OnInPortUnlinked(OutPort* out, InPort* in) {
  // A link that goes may make an orphan (the error port's), cut short a
  // blocked put, or abandon a wait whose ports are all unlinked now (the
  // owner's own wait, or another's that included the port). A reply port
  // that goes while its owner still waits on linked ports does none of that.
  ComponentEntry* oe = m_components.Find(out->m_owner);
  Wake(out->m_owner, oe && (out == &oe->m_c->GetErrorOutPort() || oe->state == kPutting));
  ComponentEntry* ie = m_components.Find(in->m_owner);
  bool waitKeepsLink = false;
  if (ie && ie->state == kRunning && !in->m_foreignWaited)
    for (uint64_t i = 0; i < ie->nWaitA && !waitKeepsLink; ++i) waitKeepsLink = IsLinked(ie->waitA[i]);
  Wake(in->m_owner, !waitKeepsLink);
  if (oe && oe->state == kPutting && oe->putOut == out) {
    for (uint64_t i = 0; i < oe->putReceivers.size();) {
      if (oe->putReceivers[i] == in)
        oe->putReceivers.erase(i, 1);
      else
        ++i;
    }
    oe->putRecheck = true;
  }
  if (ie && ie->unlinkWaitPort && m_seqNr < ie->workSeq &&
      (InArray(in, ie->waitA, ie->nWaitA) || InArray(in, ie->waitB, ie->nWaitB))) {
    ++m_seqNr;
    ie->workSeq = m_seqNr;
    if (m_inRunPhase) LowerBound(ie, m_seqNr);
  }
}

void StrellCtlST::OnInPortsReplaced(OutPort* out, InPort* in, InPort* const* repl, uint64_t count) {
  Wake(out->m_owner, true);
  Wake(in->m_owner, true);
  ComponentEntry* oe = m_components.Find(out->m_owner);
  if (!oe || oe->state != kPutting || oe->putOut != out) return;
  for (uint64_t i = 0; i < oe->putReceivers.size();) {
    if (oe->putReceivers[i] != in) {
      ++i;
      continue;
    }
    oe->putReceivers.erase(i, 1);
    oe->putReceivers.insert(oe->putReceivers.p_ + i, repl, repl + count);
    i += count;
  }
  oe->putRecheck = true;
}

// ---------------------------------------------------------------------------
// Port operations

void StrellCtlST::LinkOne(OutPort* out, InPort* in) {
  // The out-port's side first: a mismatch or a duplicate is found there
  // before the link changes anything.
  out->Add(in);
  out->m_controller = this;
  in->EndPointList<OutPort>::Add(out);
  in->m_controller = this;
  Wake(out->m_owner, false);
  Wake(in->m_owner, false);
}

void StrellCtlST::AddLinks(const StrellLinks& links) {
  Lock();
  try {
    for (uint64_t i = 0; i < links.size(); ++i) LinkOne(links[i].out, links[i].in);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
}

void StrellCtlST::LinkOutPort(OutPort* out, OutPort* model) {
  for (uint64_t i = 0; i < model->Size(); ++i) LinkOne(out, model->At(i));
}

void StrellCtlST::LinkInPort(InPort* in, InPort* model) {
  const EndPointList<OutPort>& feeders = *model;
  for (uint64_t i = 0; i < feeders.Size(); ++i) LinkOne(feeders.At(i), in);
}

void StrellCtlST::RemoveInPort(InPort* in) {
  EndPointList<OutPort>& feeders = *in;
  for (uint64_t i = 0; i < feeders.Size(); ++i) {
    OutPort* o = feeders.At(i);
    OnInPortUnlinked(o, in);
    o->Remove(in);
  }
  feeders.Clear();
}

void StrellCtlST::RemoveOutPort(OutPort* out) {
  for (uint64_t i = 0; i < out->Size(); ++i) {
    InPort* in = out->At(i);
    OnInPortUnlinked(out, in);
    in->EndPointList<OutPort>::Remove(out);
  }
  out->Clear();
}

void StrellCtlST::UnlinkAndClear(InPort* in) {
  RemoveInPort(in);
  in->Clear();
}

void StrellCtlST::UnlinkAndClear(InPort* const* ins, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) UnlinkAndClear(ins[i]);
}

void StrellCtlST::ReplaceInPort(InPort* in, InPort* const* repl, uint64_t count) {
  EndPointList<OutPort>& feeders = *in;
  for (uint64_t i = 0; i < feeders.Size(); ++i) {
    OutPort* o = feeders.At(i);
    if (count)
      OnInPortsReplaced(o, in, repl, count);
    else
      OnInPortUnlinked(o, in);
    o->Remove(in);
    for (uint64_t k = 0; k < count; ++k) LinkOne(o, repl[k]);
  }
  feeders.Clear();
  if (in->Size() == 0) return;
  if (count == 0) {
    in->Clear();
    return;
  }
  // The moved quanta keep their order and share one new number: they are
  // newer than anything already queued at the replacements.
  uint64_t seq = NextSeqNr();
  while (RefPtr<Quantum> q = in->Pop()) {
    for (uint64_t k = 0; k < count; ++k) {
      InputChanged(repl[k], seq);
      repl[k]->Put(q, seq);
    }
  }
}

void StrellCtlST::RedirectInPort(InPort* in, OutPort* out) {
  // A copy: linking below must not change the list being read.
  datavect<InPort*> targets;
  for (uint64_t i = 0; i < out->Size(); ++i) targets.push_back(out->At(i));
  ReplaceInPort(in, targets.p_, targets.size());
}

void StrellCtlST::Bypass(InPort* in, OutPort* out) {
  RedirectInPort(in, out);
  RemoveOutPort(out);
}

uint64_t StrellCtlST::OldestInput(InPort* const* ins, uint64_t count, uint64_t* frontSeq) {
  uint64_t best = kNone, bestSeq = kNone;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t front;
    if (ins[i]->Size(&front) && (best == kNone || front < bestSeq)) {
      best = i;
      bestSeq = front;
    }
  }
  if (frontSeq) *frontSeq = bestSeq;
  return best;
}

RefPtr<Quantum> StrellCtlST::PeekQuantum(InPort* const* ins, uint64_t count, uint64_t* index) {
  const uint64_t best = OldestInput(ins, count, nullptr);
  if (best == kNone) return RefPtr<Quantum>();
  if (index) *index = best;
  return ins[best]->Front();
}

RefPtr<Quantum> StrellCtlST::GetQuantum(InPort* const* ins, uint64_t count, uint64_t* index) {
  if (count == 1) {
    // One port (most takes): its front, without the search for the oldest.
    if (!ins[0]->Size()) return RefPtr<Quantum>();
    if (index) *index = 0;
    return ins[0]->Pop();
  }
  const uint64_t best = OldestInput(ins, count, nullptr);
  if (best == kNone) return RefPtr<Quantum>();
  if (index) *index = best;
  return ins[best]->Pop();
}

RefPtr<Quantum> StrellCtlST::GetQuantum(InPort* a, InPort* b, InPort* c, uint64_t* index) {
  InPort* ins[3] = {a, b, c};
  return GetQuantum(ins, 3, index);
}

RefPtr<Quantum> StrellCtlST::WaitQuantum(InPort* const* ins, uint64_t count, uint64_t* index) {
  RefPtr<Quantum> q = GetQuantum(ins, count, index);
  while (!q) {
    WaitInPort(ins, count, nullptr, 0, nullptr, 0);
    q = GetQuantum(ins, count, index);
  }
  return q;
}

RefPtr<Quantum> StrellCtlST::WaitPeekQuantum(InPort* const* ins, uint64_t count, uint64_t* index) {
  RefPtr<Quantum> q = PeekQuantum(ins, count, index);
  while (!q) {
    WaitInPort(ins, count, nullptr, 0, nullptr, 0);
    q = PeekQuantum(ins, count, index);
  }
  return q;
}

void StrellCtlST::ClearPortQueue(InPort* in) {
  Lock();
  struct Unlocker {
    StrellCtlST* c;
    ~Unlocker() { c->Unlock(); }
  } unlock{this};
  in->ClearAndFree();
}

RefPtr<Quantum> StrellCtlST::WaitAnyOf2(InPort* a, InPort* b) {
  InPort* ins[2] = {a, b};
  for (;;) {
    for (InPort* p : ins)
      if (p->Size()) return p->Pop();
    WaitInPort(ins, 2, nullptr, 0, nullptr, 0);
  }
}

RefPtr<Quantum> StrellCtlST::TryGetAnyOf4(InPort* a, InPort* b, InPort* c, InPort* d) {
  for (InPort* p : {a, b, c, d})
    if (p->Size()) return p->Pop();
  return RefPtr<Quantum>();
}

void StrellCtlST::WaitAnyOf4(InPort* a, InPort* b, InPort* c, InPort* d) {
  InPort* ins[4] = {a, b, c, d};
  while (!HasInput(ins, 4)) WaitInPort(ins, 4, nullptr, 0, nullptr, 0);
}

void StrellCtlST::Deliver(InPort* in, RefPtr<Quantum> q) {
  if (!q) return;
  const uint64_t seq = NextSeqNr();
  InputChanged(in, seq);
  in->Put(std::move(q), seq);
}

uint64_t StrellCtlST::ForwardQueued(InPort* in, OutPort* out) {
  // The port graph is read under the lock; the put, which may block the
  // caller, runs outside it.
  Lock();
  const uint64_t n = in->Size();
  uint64_t forwarded = 0;
  for (uint64_t i = 0; i < n; ++i) {
    RefPtr<Quantum> q = in->Pop();
    if (!q) break;
    Unlock();
    PutQuantum(out, std::move(q));  // an exception leaves with the lock released
    Lock();
    ++forwarded;
  }
  Unlock();
  return forwarded;
}

// ---------------------------------------------------------------------------
// Scheduling

// The list stays sorted from the highest (category, sequence number) at the
// front to the lowest at the back; the run phase takes from the back, so
// sinks run before sources before filters and, within a category, the
// oldest input first. A new candidate goes behind those with an equal key.
void StrellCtlST::AddCandidate(uint64_t seq, uint8_t kind, ComponentEntry* e) {
  Candidate c{seq, kind, e, e->category};
  e->ran = 0;
  auto lower = [&](const Candidate& x) {
    return x.category < c.category || (x.category == c.category && x.seq < c.seq);
  };
  uint64_t lo = 0, hi = m_candidates.size();
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (lower(m_candidates[mid]))
      hi = mid;
    else
      lo = mid + 1;
  }
  m_candidates.insert(m_candidates.p_ + lo, &c, &c + 1);
}

// Only a put can make the front of an in-port older (a take, a clear or a
// re-route leaves it newer or empty, which cannot lower the minimum), so the
// fronts are looked at again only after a put on one of the component's
// in-ports or a new wait; in between the result would be the same.
void StrellCtlST::UpdateWorkSeq(ComponentEntry* e) {
  StrellComponent* c = e->m_c.Get();
  if (!c->m_inputChanged && !e->foreignWait) return;
  c->m_inputChanged = false;
  uint64_t front;
  if (OldestInput(e->waitA, e->nWaitA, &front) != kNone && front < e->workSeq) e->workSeq = front;
  if (OldestInput(e->waitB, e->nWaitB, &front) != kNone && front < e->workSeq) e->workSeq = front;
}

// Work that keeps a component alive: a request or input, wait objects, or a
// timer that is hard or has expired (an unexpired soft timer alone is none).
bool StrellCtlST::HasPendingWork(ComponentEntry* e) {
  // A wait for the flush pass ends with it.
  if (e->workSeq != kNone || !e->waitObjects.empty() || e->needFlush) return true;
  return e->deadline != kNone && (e->hardTimer || e->deadline <= Now());
}

bool StrellCtlST::AnyWaitOutHasRoom(const ComponentEntry* e) const {
  for (uint64_t i = 0; i < e->nWaitOut; ++i)
    if (CanPutAll(e->waitOut[i])) return true;
  return false;
}

bool StrellCtlST::RemovalTest(ComponentEntry* e) {
  StrellComponent* c = e->m_c.Get();
  switch (e->state) {
    case kFinished:
      return true;
    case kPutting:
      if (e->root || IsLinked(&c->GetErrorOutPort()) || e->linger) return false;
      // An orphan that does not linger: finish its put by force and go.
      TryDeliver(e, kDeliverForce);
      return true;
    case kRunning: {
      if (e->root || IsLinked(&c->GetErrorOutPort())) {
        // The tests that need no port (and no clock) first: most waits have
        // work or something else to wait for.
        if (e->nWaitOut != 0 || e->workSeq != kNone || !e->waitObjects.empty() || e->needFlush) return false;
        bool anyLinked = false;
        for (uint64_t i = 0; i < e->nWaitA && !anyLinked; ++i) anyLinked = IsLinked(e->waitA[i]);
        if (!anyLinked && !HasPendingWork(e)) {
          // Nothing can ever end this wait: wake the component so that the
          // wait raises WaitAbandoned.
          e->abandoned = true;
          e->workSeq = m_seqNr;
        }
        return false;
      }
      if (!e->linger) return true;
      return !HasPendingWork(e) && e->nWaitOut == 0;
    }
    default:
      return false;
  }
}

// A wait that only a put on one of the awaited (and linked) in-ports can
// end: the scan would find nothing to do for the entry, not even a removal,
// until the component runs again, a put reaches it (its input-changed flag),
// a link of one of its ports goes or another component's end wakes it (Wake).
bool StrellCtlST::IsIdle(const ComponentEntry* e) const {
  if (e->state != kRunning || e->workSeq != kNone || e->deadline != kNone || !e->waitObjects.empty() ||
      e->nWaitOut != 0 || e->needFlush || e->foreignWait || e->abandoned)
    return false;
  if (!e->root && !IsLinked(&e->m_c->GetErrorOutPort())) return false;
  for (uint64_t i = 0; i < e->nWaitA; ++i)
    if (IsLinked(e->waitA[i])) return true;
  return false;
}

void StrellCtlST::Wake(const StrellComponent* c, bool mayEnd) {
  // Ports may name components of no controller, or of another one.
  if (!c || c->m_strellCtlIndex < 0) return;
  const uint64_t i = static_cast<uint64_t>(c->m_strellCtlIndex);
  if (i >= m_components.m_entries.size()) return;
  ComponentEntry* e = m_components.m_entries[i];
  if (e && e->m_c.Get() == c) {
    e->idle = false;
    m_components.MarkAwake(i);
    // What the next scan makes of the change (a removal, an abandoned
    // wait) comes before anything else runs.
    if (m_inRunPhase && mayEnd) m_boundCategory = 0;
  }
}

// The probe takes the signal it finds (an auto-reset event is reset, a
// mutex owned): the caller makes the entry runnable for it. Events that were
// all found unsignalled are not looked at again until some event in the
// process may have been set (or a handle closed).
bool StrellCtlST::ProbeWaitObjects(ComponentEntry* e) {
  const uint64_t epoch = plat::SignalEpoch();
  if (e->quietEpoch == epoch) return false;
  const DWORD n = NumCast<DWORD>(e->waitObjects.size());
  bool eventsOnly = false;
  const DWORD r = n <= MAXIMUM_WAIT_OBJECTS ? e->probeCache.Probe(n, e->waitObjects.p_, &eventsOnly)
                                            : WaitForManyObjects(n, e->waitObjects.p_, 0);
  if (r == WAIT_FAILED) throw WaitFailed();
  if (r != WAIT_TIMEOUT) return true;
  e->quietEpoch = eventsOnly ? epoch : kNone;
  return false;
}

void StrellCtlST::MakeRunnable(ComponentEntry* e) {
  e->workSeq = m_seqNr;
  AddCandidate(m_seqNr, 0, e);
}

// A busy cycle that has gone on for the bound since the last wait or probe:
// pending reads and writes behind the handles that were just probed go on
// (one poll() with no time-out), and the entries whose operations finished
// run in this cycle.
void StrellCtlST::AdvancePendingIo() {
  m_probedHandles.ClearUnwiped();
  for (uint64_t i = 0; i < m_probedEntries.size(); ++i) {
    const ComponentEntry* e = m_probedEntries[i];
    for (uint64_t h = 0; h < e->waitObjects.size(); ++h) m_probedHandles.push_back(e->waitObjects[h]);
  }
  if (!plat::AdvancePendingIo(m_probedHandles.p_, m_probedHandles.size())) return;
  for (uint64_t i = 0; i < m_probedEntries.size(); ++i)
    if (ProbeWaitObjects(m_probedEntries[i])) MakeRunnable(m_probedEntries[i]);
}

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool StrellCtlST::ProbeDue() {
  const int64_t now = SteadyNs();
  if (m_lastProbeNs != 0 && now - m_lastProbeNs < kBusyProbeNs) return false;
  m_lastProbeNs = now;
  return true;
}

void StrellCtlST::Run() {
  m_flushPass = false;
  m_executing = nullptr;
  m_executingEntry = nullptr;
  m_runCount = 0;
  m_ctlFiber = ConvertThreadToFiber(nullptr);
  if (!m_ctlFiber) throw ConvertThreadToFiberFailed();
  m_runDebugger = GetDebugger();
  m_runFlags = m_runDebugger ? m_runDebugger->GetLevel() : 0;
  try {
    RunCycles();
  } catch (...) {
    m_runDebugger.Reset();
    m_runFlags = 0;
    m_inRunPhase = false;
    for (uint64_t i = 0; i < m_woken.size(); ++i) m_woken[i]->wokenQueued = false;
    m_woken.ClearUnwiped();
    // Let every component fiber unwind before the error goes on; the
    // entries stay in the table.
    for (uint64_t i = 0; i < m_components.m_entries.size(); ++i)
      if (ComponentEntry* e = m_components.m_entries[i]) FinalSwitch(e);
    m_executing = nullptr;
    m_executingEntry = nullptr;
    ConvertFiberToThread();
    m_ctlFiber = nullptr;
    throw;
  }
  m_runDebugger.Reset();
  m_runFlags = 0;
  m_candidates.reset();
  m_deadlineEntries.reset();
  m_waitHandles.reset();
  m_waitHandleEntries.reset();
  m_probedEntries.reset();
  m_quietEntries.reset();
  m_flushEntries.reset();
  m_probedHandles.reset();
  m_woken.reset();
  m_liveList.reset();
  ConvertFiberToThread();
  m_ctlFiber = nullptr;
}

void StrellCtlST::AppendComponents(StrellDebugger::ComponentList& list, const datavect<ComponentEntry*>& entries) {
  for (uint64_t i = 0; i < entries.size(); ++i) {
    const StrellComponent* c = entries[i]->m_c.Get();
    if (list.empty() || list.back() != c) list.push_back(c);
  }
}

void StrellCtlST::RunCycles() {
  bool forward = true;
  for (;;) {
    m_newCycle = true;
    ClearTick();
    // The cycle's lists are refilled at once: their old entries are not
    // zeroed first.
    m_candidates.ClearUnwiped();
    uint64_t minDeadline = kNone;
    m_deadlineEntries.ClearUnwiped();
    m_waitHandles.ClearUnwiped();
    m_waitHandleEntries.ClearUnwiped();
    m_probedEntries.ClearUnwiped();
    m_quietEntries.ClearUnwiped();
    m_flushEntries.ClearUnwiped();
    m_components.FillHoles();
    m_liveList.clear();

    bool anyNeedFlush = false;
    bool removed = false;
    datavect<ComponentEntry*>& entries = m_components.m_entries;
    const uint64_t n = entries.size();
    // A trace of the cycle lists every live component: then none is passed.
    const bool passIdle = !RunTrace(StrellDebugger::kCycleEntered);
    // Idle entries whose input has not changed are passed without being
    // looked at (their bits are clear); a trace of the cycle visits all.
    uint64_t cursor = forward ? 0 : n;
    for (;;) {
      uint64_t i;
      if (forward) {
        i = passIdle ? m_components.NextAwake(cursor, n) : cursor;
        if (i >= n) break;
        cursor = i + 1;
      } else {
        i = passIdle ? m_components.PrevAwake(cursor) : cursor - 1;
        if (cursor == 0 || i == kNone) break;
        cursor = i;
      }
      ComponentEntry* e = entries[i];
      if (!e) continue;
      if (e->idle) {
        if (passIdle && !e->m_c->m_inputChanged) {
          m_components.MarkAsleep(i);
          continue;
        }
        e->idle = false;
      }
      if (e->needFlush) {
        anyNeedFlush = true;
        m_flushEntries.push_back(e);
      }
      if (e->state == kRunning) UpdateWorkSeq(e);
      if (RemovalTest(e)) {
        RemoveComponent(i);
        removed = true;
        continue;
      }
      if (removed) continue;
      if (RunTrace(StrellDebugger::kCycleEntered)) m_liveList.push_back(e->m_c.Get());

      if (e->state == kPutting) {
        // A blocked put is retried after any cycle in which something ran.
        // The fiber itself is not switched to until the put has finished.
        if (m_runCount != 0) AddCandidate(e->putSeq, 3, e);
        continue;
      }
      if (e->workSeq != kNone) {
        AddCandidate(e->workSeq, 0, e);
      } else if (e->deadline != kNone && e->deadline <= Now()) {  // no clock read without a timer
        MakeRunnable(e);
      } else if (!e->waitObjects.empty()) {
        if (ProbeWaitObjects(e)) {
          MakeRunnable(e);
        } else {
          m_quietEntries.push_back(e);
          if (!e->idleIo) m_probedEntries.push_back(e);
        }
      }
      if (m_candidates.empty()) {
        if (e->deadline < minDeadline) {
          minDeadline = e->deadline;
          m_deadlineEntries.ClearUnwiped();
        }
        if (e->deadline == minDeadline && e->deadline != kNone) m_deadlineEntries.push_back(e);
        for (uint64_t h = 0; h < e->waitObjects.size(); ++h) {
          m_waitHandles.push_back(e->waitObjects[h]);
          m_waitHandleEntries.push_back(e);
        }
      }
      if (e->outWaitSeq < e->workSeq && AnyWaitOutHasRoom(e)) AddCandidate(e->outWaitSeq, 1, e);
      e->idle = IsIdle(e);
      if (e->idle && !e->m_c->m_inputChanged) m_components.MarkAsleep(i);
    }

    if (removed) {
      if (m_components.NrLiveEntries() == 0) return;
    } else if (m_candidates.empty() && anyNeedFlush) {
      RunFlushPass();
      // Two cycles' worth of direction changes: none.
      continue;
    } else {
      // Idle: the wait below drives pending I/O. Busy: the wait that ends
      // the burst will, unless the graph has stayed busy for the bound.
      if (!m_candidates.empty() && !m_probedEntries.empty() && ProbeDue()) AdvancePendingIo();
      if (RunTrace(StrellDebugger::kCycleEntered)) m_runDebugger->CycleEntered(m_liveList);
      if (m_candidates.empty()) WaitForWork(minDeadline);
      RunPhase();
    }

    forward = !forward;
  }
}

// The flush pass is a cycle of its own whose scan, in the other
// direction, makes a candidate of every entry with need flush and does
// nothing else. Nothing has run since the scan that found no candidate and
// the need-flush entries, so that scan's list stands for it: the entries
// are added in the order the reversed scan would add them.
void StrellCtlST::RunFlushPass() {
  m_newCycle = true;
  ClearTick();
  m_candidates.ClearUnwiped();
  m_flushPass = true;
  for (uint64_t k = m_flushEntries.size(); k-- > 0;) AddCandidate(m_seqNr, 2, m_flushEntries[k]);
  if (RunTrace(StrellDebugger::kCycleEntered)) {
    // The flush pass lists no component.
    m_liveList.clear();
    m_runDebugger->CycleEntered(m_liveList);
  }
  RunPhase();
  m_flushPass = false;
}

// Nothing can run: wait on every collected handle with the earliest
// deadline as time-out, then make the components runnable that the wait
// found.
void StrellCtlST::WaitForWork(uint64_t minDeadline) {
  ClearTick();
  bool byTimer = true;
  DWORD woken = kNoWaitIndex;
  uint64_t now = Now();
  if (minDeadline > now) {
    if (RunTrace(StrellDebugger::kControllerWaiting)) {
      StrellDebugger::ComponentList withHandles, withTimer, putting;
      AppendComponents(withHandles, m_waitHandleEntries);
      AppendComponents(withTimer, m_deadlineEntries);
      const datavect<ComponentEntry*>& entries = m_components.m_entries;
      for (uint64_t i = 0; i < entries.size(); ++i)
        if (entries[i] && entries[i]->state == kPutting) putting.push_back(entries[i]->m_c.Get());
      m_runDebugger->ControllerWaiting(withHandles, withTimer, putting);
    }
    PerfTimer timer;
    if (RunTrace(StrellDebugger::kControllerResumed)) timer.Restart();
    DWORD timeout;
    if (minDeadline == kNone) {
      timeout = INFINITE;
    } else {
      uint64_t d = minDeadline - now;
      timeout = d < 0xFFFFFFFFull ? static_cast<DWORD>(d) : 0xFFFFFFFEu;
    }
    if (!m_waitHandles.empty()) {
      DWORD r = WaitForManyObjects(NumCast<DWORD>(m_waitHandles.size()), m_waitHandles.p_, timeout, &woken);
      if (r == WAIT_FAILED) throw WaitFailed();
      // The wait drove every pending operation behind these handles: the
      // busy cycles that follow probe again only once the bound has passed
      // from here.
      m_lastProbeNs = SteadyNs();
      byTimer = r == WAIT_TIMEOUT;
    } else {
      if (minDeadline == kNone) {
        basic_ncstring<WCHAR> text(
            u"StrellCtlST: components remain but none has input and there is nothing to wait for: ");
        if (m_liveList.empty()) text.append(u"(none)");
        for (uint64_t i = 0; i < m_liveList.size(); ++i) {
          if (i) text.append(u", ");
          text.append(m_liveList[i]->GetName().AsSeq());
        }
        throw ComponentsRemainAndNothingToWaitFor(std::move(text));
      }
      if (StrellDrivenClock* driven = StrellDrivenClock::Current()) driven->Pass(minDeadline - now);
      else Sleep(timeout);
    }
    if (RunTrace(StrellDebugger::kControllerResumed))
      m_runDebugger->ControllerResumed(byTimer, timer.Elapsed(PerfTimer::Microseconds));
  }
  ClearTick();
  if (byTimer) {
    now = Now();
    for (uint64_t k = 0; k < m_deadlineEntries.size(); ++k) {
      ComponentEntry* e = m_deadlineEntries[k];
      if (e->deadline >= now) MakeRunnable(e);
    }
    return;
  }
  // The wait took the signal of the handle that ended it; the others are
  // probed, and each probe that finds a signal takes it. An entry runs once
  // for all its handles, so once it is runnable its other handles are not
  // probed and keep their signals for its next wait. An entry's handles
  // stand together in the list: each entry is probed once, in their order,
  // and always (not passed by its quiet epoch).
  if (woken < m_waitHandles.size()) MakeRunnable(m_waitHandleEntries[woken]);
  for (uint64_t k = 0; k < m_waitHandleEntries.size(); ++k) {
    ComponentEntry* e = m_waitHandleEntries[k];
    if (k != 0 && e == m_waitHandleEntries[k - 1]) continue;
    if (e->workSeq == kNone) {
      e->quietEpoch = kNone;
      if (ProbeWaitObjects(e)) MakeRunnable(e);
    }
  }
}

void StrellCtlST::RunPhase() {
  m_runCount = 0;
  ++m_phaseNr;
  // A put wakes its receiver for this phase as well: once the scan's
  // candidates have run, the receivers that have input and have not run in
  // this phase run next, in the order the next scan would give them, and so
  // on while puts wake more. A request passes through its chain of
  // components in one phase instead of one cycle (scan and run) per hop.
  // Every entry still runs at most once per phase, so the phase ends, and
  // whatever else may have work (signals, timers, blocked puts, room on an
  // awaited out-port, removals) is looked at by the next scan as before.
  // The flush pass runs only the entries that asked for it.
  m_inRunPhase = !m_flushPass;
  m_boundCategory = m_boundSeq = kNone;
  m_foreignPut = false;
  m_eventsSetSeen = plat::EventsSetByThread();
  for (;;) {
    while (!m_candidates.empty()) {
      Candidate c = m_candidates.back();
      m_candidates.pop_back();
      ComponentEntry* e = c.entry;
      if (e->ran) continue;
      if (c.kind == 1 && m_runCount != 0 && !AnyWaitOutHasRoom(e)) {
        if (RunTrace(StrellDebugger::kWorkSkipped)) m_runDebugger->WorkSkippedOutputNotReady(e->m_c.Get());
        // Passed over, it still bounds what may run after it in this phase.
        if (m_inRunPhase) BoundByEntry(e);
        continue;
      }
      if (c.kind == 3) {
        TryDeliver(e, 0);
        if (e->state == kPutting) {
          if (RunTrace(StrellDebugger::kWorkSkipped))
            m_runDebugger->WorkSkippedBlockedPutting(e->m_c.Get(), e->putQuantum,
                                                     e->putReceivers.empty() ? nullptr : e->putReceivers[0]);
          continue;
        }
        // The put has finished: the putter goes on.
      }
      e->ran = 1;
      e->ranPhase = m_phaseNr;
      ++m_runCount;
      if (RunTrace(StrellDebugger::kComponentWork)) m_runDebugger->ComponentWork(e->m_c.Get());
      SwitchToComponent(e);
      if (m_fiberDone) {
        // The next scan removes it; the remaining candidates run next cycle.
        e->state = kFinished;
        break;
      }
      if (m_inRunPhase) BoundByEntry(e);
    }
    if (m_fiberDone) break;
    if (!m_woken.empty()) AddWokenCandidates();
    if (m_candidates.empty() && m_inRunPhase) AddSignalledCandidates();
    if (m_candidates.empty()) break;
  }
  m_inRunPhase = false;
  for (uint64_t i = 0; i < m_woken.size(); ++i) m_woken[i]->wokenQueued = false;
  m_woken.ClearUnwiped();
}

void StrellCtlST::NoteWoken(const StrellComponent* c, uint64_t seq) {
  const uint64_t i = static_cast<uint64_t>(c->m_strellCtlIndex);
  if (i >= m_components.m_entries.size()) return;
  ComponentEntry* e = m_components.m_entries[i];
  // Ports may name components of another controller.
  if (!e || e->m_c.Get() != c) return;
  if (e->ranPhase == m_phaseNr) {
    // New input for an entry that ran: the next scan would run it with
    // this number (or an older one it had already).
    LowerBound(e, seq);
    return;
  }
  if (e->wokenQueued) return;
  e->wokenQueued = true;
  m_woken.push_back(e);
}

void StrellCtlST::BoundByEntry(ComponentEntry* e) {
  if (e->state == kPutting) {
    LowerBound(e, e->putSeq);
  } else if (e->state == kRunning) {
    // As the scan would: the fronts are looked at once, and the next scan
    // finds the answer kept unless a put changes it.
    UpdateWorkSeq(e);
    const uint64_t s = e->workSeq;
    LowerBound(e, s);
    if (e->nWaitOut != 0 && e->outWaitSeq < s && AnyWaitOutHasRoom(e)) LowerBound(e, e->outWaitSeq);
  }
}

// The woken entries (and, after a put on an in-port some foreign wait has
// included, the entries waiting on foreign in-ports, whom puts do not
// wake) that the next scan would make candidates of, with the same
// sequence numbers (the scan's UpdateWorkSeq; the entries stay marked
// awake, so the next scan looks at them as it would have).
// They run in this phase only when the next scan would run them before
// every entry that ran in this phase and has work again: input that waited
// keeps its age against input that was just put. While some put is blocked
// nothing is added: its retry waits for the next scan, and the others wait
// with it.
void StrellCtlST::AddWokenCandidates() {
  if (m_foreignPut) {
    m_foreignPut = false;
    for (uint64_t k = 0; k < m_foreignWaiters.size();) {
      ComponentEntry* e = m_foreignWaiters[k];
      if (!e->foreignWait) {
        e->foreignListed = false;
        m_foreignWaiters.erase(k, 1);
        continue;
      }
      if (e->ranPhase == m_phaseNr) {
        if (e->state == kRunning) {
          UpdateWorkSeq(e);
          LowerBound(e, e->workSeq);
        }
      } else if (!e->wokenQueued) {
        e->wokenQueued = true;
        m_woken.push_back(e);
      }
      ++k;
    }
  }
  for (uint64_t k = 0; k < m_woken.size(); ++k) {
    ComponentEntry* e = m_woken[k];
    e->wokenQueued = false;
    if (m_nPutting != 0 || e->ranPhase == m_phaseNr || e->state != kRunning || e->mustUnload) continue;
    // The scan's look at the fronts, kept for the next scan; the entry is
    // looked at again there whether it runs now or not.
    e->idle = false;
    UpdateWorkSeq(e);
    const uint64_t seq = e->workSeq;
    if (seq == kNone) continue;
    const uint64_t category = static_cast<uint64_t>(e->category);
    if (category > m_boundCategory || (category == m_boundCategory && seq >= m_boundSeq)) continue;
    AddCandidate(seq, 0, e);
  }
  m_woken.ClearUnwiped();
}

// A component that ran may have set an event on which another waits (one
// side of a queue shared with a component that waits for its event): the
// entries that the scan found unsignalled are probed again, as the next
// scan would probe them, and run in this phase with the sequence number the
// next scan would give them. The bound is tested before the probe, which
// takes the signal: an entry that could not run now keeps it for the scan.
void StrellCtlST::AddSignalledCandidates() {
  const uint64_t sets = plat::EventsSetByThread();
  if (sets == m_eventsSetSeen) return;
  m_eventsSetSeen = sets;
  if (m_nPutting != 0) return;
  for (uint64_t k = 0; k < m_quietEntries.size(); ++k) {
    ComponentEntry* e = m_quietEntries[k];
    if (e->ranPhase == m_phaseNr || e->state != kRunning || e->workSeq != kNone || e->mustUnload ||
        e->waitObjects.empty())
      continue;
    const uint64_t category = static_cast<uint64_t>(e->category);
    if (category > m_boundCategory || (category == m_boundCategory && m_seqNr >= m_boundSeq)) continue;
    if (ProbeWaitObjects(e)) MakeRunnable(e);
  }
}

namespace {

// Takes an entry off one of the controller's lists (it is on it once).
template <class List, class Entry>
void EraseEntry(List& list, Entry* e) {
  for (uint64_t i = 0; i < list.size(); ++i) {
    if (list[i] == e) {
      list.erase(i, 1);
      return;
    }
  }
}

}  // namespace

void StrellCtlST::ForgetEntry(ComponentEntry* e) {
  if (e->state == kPutting) --m_nPutting;
  if (e->wokenQueued) {
    e->wokenQueued = false;
    EraseEntry(m_woken, e);
  }
  if (e->foreignListed) {
    e->foreignListed = false;
    EraseEntry(m_foreignWaiters, e);
  }
}
