// StrellCtlST: the single-threaded controller.
//
// It runs a graph of components on one thread: the thread becomes a fiber
// for the duration of Run, every component runs on a fiber of its own, and
// the controller decides in cycles which components to switch to (queued
// input, an expired timer, a signalled handle, an explicit request, room on
// an awaited out-port, a blocked put that may proceed). When nothing can
// run it waits on the handles of its sources and sinks with the earliest
// timer as time-out. A put is held back while a receiving in-port holds 3
// quanta (and, on a store given a byte room, at least that many bytes);
// components that block each other in a cycle are let through once.
//
// Signals: every probe and wait takes the signal it reports (an auto-reset
// event's), so the component whose handle a probe or wait found is made
// runnable there and then, and its other handles are not probed in that
// round. An idle cycle is the one blocking wait, which also drives the
// overlapped operations behind the handles of the waiting sources and
// sinks. While components stay runnable without a wait, those operations
// are driven by one non-blocking poll() each millisecond, so reads and
// writes go on, a little later, while the graph is busy.
//
// The controller owns the components it is given and removes them when they
// end or lose their parent.
#pragma once

#include <cstdint>

#include "base/OwnPtr.h"
#include "base/WException.h"
#include "base/datavect.h"
#include "framework/StrellComponent.h"
#include "framework/StrellController.h"
#include "framework/StrellLink.h"
#include "framework/StrellTime.h"
#include "platform/Wait.h"

class StrellCtlST : public StrellController, public StrellTime {
 public:
#define KRO_STRELLCTL_EXCEPTION(Name, Text)                            \
  class Name : public WException {                                     \
   public:                                                             \
    Name() = default;                                                  \
    Name(const Name&) = default;                                        \
    SeqPtr<WCHAR> GetDescription() const override { return Text; }     \
  }
  KRO_STRELLCTL_EXCEPTION(ComponentAlreadyAdded, u"StrellCtlST: the component has already been added");
  KRO_STRELLCTL_EXCEPTION(SourceOrSinkCannotBeRoot, u"StrellCtlST: a source or sink canont be a root component");
  KRO_STRELLCTL_EXCEPTION(CreateFiberFailed, u"StrellCtlST: error creating fiber for component");
  KRO_STRELLCTL_EXCEPTION(OnlySourcesAndSinksCanUseWaitObjects,
                          u"StrellCtlST: only source and sink components can use wait objects");
  KRO_STRELLCTL_EXCEPTION(ComponentDoesNotUseFiber,
                          u"StrellCtlST: a fiber wait function was called by a component that does not "
                          u"execute on a separate fiber");
  KRO_STRELLCTL_EXCEPTION(NoExecutingComponent, u"StrellCtlST: operation requires an executing component");
  KRO_STRELLCTL_EXCEPTION(ExecutingComponentNotFound,
                          u"StrellCtlST: the executing component could not be looked up");
  KRO_STRELLCTL_EXCEPTION(ConvertThreadToFiberFailed, u"StrellCtlST: error converting thread to fiber");
  KRO_STRELLCTL_EXCEPTION(WaitFailed, u"StrellCtlST: error waiting for wait objects");
  KRO_STRELLCTL_EXCEPTION(InappropriateWaitInPort,
                          u"StrellCtlST: component state inappropriate for entering the wait mode");
  KRO_STRELLCTL_EXCEPTION(InappropriatePutQuantum,
                          u"StrellCtlST: component state inappropriate for putting new quanta");
  KRO_STRELLCTL_EXCEPTION(InappropriateTryPutQuantum,
                          u"StrellCtlST: component state inappropriate for trying to put new quanta");
  KRO_STRELLCTL_EXCEPTION(InappropriateCanPut,
                          u"StrellCtlST: component state inappropriate for checking to put new quanta");
#undef KRO_STRELLCTL_EXCEPTION

  class ComponentsRemainAndNothingToWaitFor : public WStrException {
   public:
    explicit ComponentsRemainAndNothingToWaitFor(basic_ncstring<WCHAR>&& text)
        : WStrException(static_cast<basic_ncstring<WCHAR>&&>(text)) {}
    ComponentsRemainAndNothingToWaitFor(const ComponentsRemainAndNothingToWaitFor&) = default;
  };

  static constexpr uint64_t kNone = ~uint64_t(0);
  // A store counts as full from this many queued quanta on.
  static constexpr uint64_t kStoreLimit = 3;

  enum EntryState : uint8_t { kSettingUp = 0, kRunning = 1, kPutting = 2, kFinished = 3 };

  struct ComponentEntry {
    explicit ComponentEntry(OwnPtr<StrellComponent>&& c) : m_c(static_cast<OwnPtr<StrellComponent>&&>(c)) {}
    ~ComponentEntry();
    ComponentEntry(const ComponentEntry&) = delete;
    ComponentEntry& operator=(const ComponentEntry&) = delete;

    // Forgets everything declared for the last wait.
    void ResetWait();

    OwnPtr<StrellComponent> m_c;
    bool root = false;
    bool filter = false;
    bool linger = false;
    ComponentCategory category = ComponentCategory::Filter;
    void* fiber = nullptr;
    bool started = false;  // the fiber has been switched to at least once
    uint8_t state = kRunning;
    uint8_t ran = 0;
    InPort* const* waitA = nullptr;
    uint64_t nWaitA = 0;
    InPort* const* waitB = nullptr;
    uint64_t nWaitB = 0;
    OutPort* const* waitOut = nullptr;
    uint64_t nWaitOut = 0;
    uint64_t workSeq = kNone;
    uint64_t outWaitSeq = kNone;
    uint64_t putSeq = kNone;
    uint64_t deadline = kNone;
    datavect<HANDLE> waitObjects;
    // The objects behind waitObjects, looked up once for the many probes.
    plat::ProbeCache probeCache;
    bool hardTimer = false;
    bool exitChild = false;
    bool exitParent = false;
    bool unlinkWaitPort = false;
    bool needFlush = false;
    bool mustUnload = false;
    bool abandoned = false;
    bool putRecheck = false;
    // The current wait includes in-ports that the component does not own.
    bool foreignWait = false;
    // The last scan found nothing to do for it (IsIdle): scans pass it by
    // until it is woken.
    bool idle = false;
    // The signal epoch (platform/Event.h) at which a probe found the wait
    // objects, all events, unsignalled; kNone when unknown.
    uint64_t quietEpoch = kNone;
    // Its wait objects are driven by the idle wait alone (SetIdleIo).
    bool idleIo = false;
    datavect<InPort*> putReceivers;
    OutPort* putOut = nullptr;
    RefPtr<Quantum> putQuantum;
    uint64_t delivered = 0;
    // The run phase in which it last ran (0: none yet).
    uint64_t ranPhase = 0;
    // It is in the list of entries a put woke during the current run phase.
    bool wokenQueued = false;
    // It is in the list of entries whose wait includes foreign in-ports.
    bool foreignListed = false;
  };

  // The component table: entries by index, with holes that are reused.
  class Components {
   public:
    ~Components();
    void Add(ComponentEntry* entry);
    void Remove(uint64_t i);
    ComponentEntry* Find(const StrellComponent* c) const;
    uint64_t NrLiveEntries() const;
    void FillHoles();

    // The scan passes over idle entries by this bit set: a clear bit means
    // a hole, or an entry that is idle and whose input has not changed.
    // Whatever may end that (a put on its in-ports, a wake-up, a switch to
    // it, a new entry) sets the bit; the scan clears it when it finds the
    // entry idle.
    void MarkAwake(uint64_t i) {
      if (i < (m_awake.size() << 6)) m_awake.p_[i >> 6] |= uint64_t(1) << (i & 63);
    }
    void MarkAsleep(uint64_t i) { m_awake.p_[i >> 6] &= ~(uint64_t(1) << (i & 63)); }
    // The first marked index in [from, end), or end when none.
    uint64_t NextAwake(uint64_t from, uint64_t end) const;
    // The last marked index below `below`, or kNone when none.
    uint64_t PrevAwake(uint64_t below) const;

    datavect<ComponentEntry*> m_entries;
    datavect<uint64_t> m_freeIndexes;
    datavect<uint64_t> m_awake;
  };

  struct Candidate {
    uint64_t seq;
    uint8_t kind;  // 0 work, 1 room on an awaited out-port, 2 flush, 3 retry a blocked put
    ComponentEntry* entry;
    ComponentCategory category;
  };

  StrellCtlST() = default;
  ~StrellCtlST() override;
  StrellCtlST(const StrellCtlST&) = delete;
  StrellCtlST& operator=(const StrellCtlST&) = delete;

  // --- StrellController ---------------------------------------------------
  void Run() override;
  bool TestAndClearFlag() override;
  bool IsFlagSet() override { return m_flushPass; }
  void AddWaitObject(HANDLE h, SeqPtr<WCHAR> where, uint32_t line) override;
  void AddTimerIn(uint64_t ms, TimerType type) override;
  void AddTimer(uint64_t tick, TimerType type) override;
  void AddExitChild() override;
  void AddExitParent() override;
  void AddUnlinkWaitPort() override;
  void SetHaveWork() override;
  void SetNeedFlush() override;
  void WaitInPort(InPort* const* a, uint64_t na, InPort* const* b, uint64_t nb, OutPort* const* outs,
                  uint64_t nouts) override;
  bool PutQuantum(OutPort* port, RefPtr<Quantum> q) override;
  bool TryPutQuantum(OutPort* port, RefPtr<Quantum> q) override;
  // A put through a reply port carried in a quantum, as a put through a
  // port of the running component linked like the carried one would go:
  // while every receiver has room and no trace watches the message, q goes
  // straight to the carried port's receivers, without a temporary port
  // linked and unlinked for it. False (q untouched) when the put could not
  // pass at once or is traced: the caller then puts through its own port.
  bool TryPutThroughCarried(OutPort* carried, RefPtr<Quantum>& q);
  bool CanPut(OutPort* port) override;
  void ClearHaveWork() override;
  [[noreturn]] void FiberDone() override;
  void AddComponent(OwnPtr<StrellComponent> c, SeqPtr<WCHAR> name, const StrellLinks& links,
                    ComponentRole role) override;
  void OnInPortUnlinked(OutPort* out, InPort* in) override;
  void OnInPortsReplaced(OutPort* out, InPort* in, InPort* const* repl, uint64_t count) override;
  uint64_t NextSeqNr() override { return ++m_seqNr; }

  // The executing component's pending operations go on only in the
  // controller's idle wait: busy cycles still take the signals of its wait
  // objects, but do not poll its descriptors. For input that may wait until
  // the graph is idle (the control pipe), which then costs no system call
  // while requests are being served.
  void SetIdleIo(bool on) { ExecutingEntry()->idleIo = on; }

  // A root component added from outside any component.
  void AddComponent(OwnPtr<StrellComponent> c, SeqPtr<WCHAR> name);

  // --- port operations ----------------------------------------------------
  void AddLinks(const StrellLinks& links);
  void LinkOutPort(OutPort* out, OutPort* model);
  void LinkInPort(InPort* in, InPort* model);
  void RemoveInPort(InPort* in);
  void RemoveOutPort(OutPort* out);
  void UnlinkAndClear(InPort* in);
  void UnlinkAndClear(InPort* const* ins, uint64_t count);
  void ReplaceInPort(InPort* in, InPort* const* repl, uint64_t count);
  void RedirectInPort(InPort* in, OutPort* out);
  void Bypass(InPort* in, OutPort* out);

  RefPtr<Quantum> GetQuantum(InPort* const* ins, uint64_t count, uint64_t* index = nullptr);
  RefPtr<Quantum> GetQuantum(InPort* a, InPort* b, InPort* c, uint64_t* index = nullptr);
  RefPtr<Quantum> PeekQuantum(InPort* const* ins, uint64_t count, uint64_t* index = nullptr);
  RefPtr<Quantum> WaitQuantum(InPort* const* ins, uint64_t count, uint64_t* index = nullptr);
  RefPtr<Quantum> WaitPeekQuantum(InPort* const* ins, uint64_t count, uint64_t* index = nullptr);
  void WaitInPort(InPort* const* ins, uint64_t count);
  void WaitInPort(const datavect<InPort*>& ins);
  bool HasInput(InPort* const* ins, uint64_t count) const {
    for (uint64_t i = 0; i < count; ++i)
      if (ins[i]->Size()) return true;
    return false;
  }
  bool HasInput(const InPort* in) const { return in->Size() != 0; }
  bool IsLinked(const OutPort* out) const { return out->Size() != 0; }
  bool IsLinked(const InPort* in) const { return in->EndPointList<OutPort>::Size() != 0; }
  void Deliver(InPort* in, RefPtr<Quantum> q);

  // Port helpers of the SSH client's components. Unlike GetQuantum, which
  // takes the oldest input, the AnyOf helpers take from the first non-empty
  // port in the order given.
  // Releases every quantum queued at the in-port and frees its buffer, under
  // the controller's lock.
  void ClearPortQueue(InPort* in);
  // The next quantum of the first non-empty of two in-ports; waits while
  // both are empty.
  RefPtr<Quantum> WaitAnyOf2(InPort* a, InPort* b);
  // The next quantum of the first non-empty of four in-ports; null when all
  // are empty. Never waits.
  RefPtr<Quantum> TryGetAnyOf4(InPort* a, InPort* b, InPort* c, InPort* d);
  // Waits until one of four in-ports holds a quantum; takes nothing.
  void WaitAnyOf4(InPort* a, InPort* b, InPort* c, InPort* d);
  uint64_t ForwardQueued(InPort* in, OutPort* out);

  // --- puts ---------------------------------------------------------------
  void PutNoWait(OutPort* out, RefPtr<Quantum> q);
  void TryDeliver(ComponentEntry* e, uint32_t flags);
  bool CanPutAll(const OutPort* out) const;
  static bool HasRoom(const InPort* in) {
    return in->Size() < kStoreLimit || (in->GetStoreFlags() & QuantaStore::kNeverFull) || in->HasByteRoom();
  }

  enum : uint32_t { kDeliverFirstAttempt = 0x1, kDeliverForce = 0x2 };

  // --- inspection ---------------------------------------------------------
  StrellComponent* GetExecutingComponent() const { return m_executing; }
  const Components& GetComponents() const { return m_components; }
  uint64_t CurrentSeqNr() const { return m_seqNr; }

 private:
  // The running component's entry (kept while it runs; looked up otherwise).
  ComponentEntry* ExecutingEntry() {
    if (m_executing && m_executingEntry) return m_executingEntry;
    return FindExecutingEntry();
  }
  ComponentEntry* FindExecutingEntry();
  // The executing entry of a put, CanPut or TryPut: throws Inappropriate
  // while it is blocked in a put or finished.
  template <class Inappropriate>
  ComponentEntry* PuttingEntry();
  // Whether a put on out by the entry goes through without being held back.
  bool PutPassesAtOnce(const ComponentEntry* e, const OutPort* out) const;
  // The index of the in-port whose front quantum is the oldest (ties: the
  // first), or kNone when all are empty; its sequence number in *frontSeq.
  static uint64_t OldestInput(InPort* const* ins, uint64_t count, uint64_t* frontSeq);
  void MakeRunnable(ComponentEntry* e);
  // Zero-time wait on the entry's handles; takes the signal it finds.
  bool ProbeWaitObjects(ComponentEntry* e);
  void AdvancePendingIo();
  void AddCandidate(uint64_t seq, uint8_t kind, ComponentEntry* e);
  void UpdateWorkSeq(ComponentEntry* e);
  // Tells the owner of the in-port that its input changed (before a put
  // with the sequence number seq).
  void InputChanged(InPort* in, uint64_t seq) {
    if (m_inRunPhase && in->m_foreignWaited) m_foreignPut = true;
    if (StrellComponent* c = in->m_owner) {
      c->m_inputChanged = true;
      if (c->m_strellCtlIndex >= 0) {
        m_components.MarkAwake(static_cast<uint64_t>(c->m_strellCtlIndex));
        if (m_inRunPhase) NoteWoken(c, seq);
      }
    }
  }
  // Remembers the receiver of a put made while the run phase goes on, so
  // that it can run in the same phase once the candidates are done; a
  // receiver that ran in the phase already lowers the phase's bound.
  void NoteWoken(const StrellComponent* c, uint64_t seq);
  // Makes candidates of the woken entries that have input now, have not
  // run in this phase and come before the bound.
  void AddWokenCandidates();
  // Makes candidates of the entries whose events a component that ran in
  // this phase set (a hand-off by event instead of by port), under the
  // same bound as woken ones.
  void AddSignalledCandidates();
  // Lowers the phase's bound to the entry's key with the sequence number.
  void LowerBound(const ComponentEntry* e, uint64_t seq) {
    const uint64_t c = static_cast<uint64_t>(e->category);
    if (seq != kNone && (c < m_boundCategory || (c == m_boundCategory && seq < m_boundSeq))) {
      m_boundCategory = c;
      m_boundSeq = seq;
    }
  }
  // Lowers the bound to the key with which the next scan would make the
  // entry, which ran or was passed over in this phase, a candidate.
  void BoundByEntry(ComponentEntry* e);
  // Takes an entry out of the phase's lists before it goes.
  void ForgetEntry(ComponentEntry* e);
  bool HasPendingWork(ComponentEntry* e);
  bool AnyWaitOutHasRoom(const ComponentEntry* e) const;
  bool RemovalTest(ComponentEntry* e);
  bool IsIdle(const ComponentEntry* e) const;
  // Makes the next scan look at the component's entry again (no entry:
  // nothing). mayEnd: the change may end the component or its wait (an
  // orphan's removal, an abandoned wait, a blocked put losing a receiver),
  // so the next scan comes before anything else runs in this phase. A new
  // link cannot: it only gives a wait or a put one more peer.
  void Wake(const StrellComponent* c, bool mayEnd);
  void RemoveComponent(uint64_t i);
  void FinalSwitch(ComponentEntry* e);
  bool BlockingCycle(const ComponentEntry* putter, const InPort* receiver) const;
  void SwitchToComponent(ComponentEntry* e);
  void SuspendExecuting();
  void LinkOne(OutPort* out, InPort* in);
  void AbortAdd(ComponentEntry* e);
  void RunCycles();
  bool RunTrace(uint32_t flag) const { return (m_runFlags & flag) != 0; }
  void AppendComponents(StrellDebugger::ComponentList& list, const datavect<ComponentEntry*>& entries);
  void WaitForWork(uint64_t minDeadline);
  void RunFlushPass();
  void RunPhase();

  uint64_t m_seqNr = 0;
  void* m_ctlFiber = nullptr;
  Components m_components;
  datavect<Candidate> m_candidates;
  bool m_newCycle = false;
  bool m_flushPass = false;
  StrellComponent* m_executing = nullptr;
  // The entry of m_executing while the controller switched to it or sets it
  // up (entries do not move while their component runs); null otherwise.
  ComponentEntry* m_executingEntry = nullptr;
  bool m_fiberDone = false;
  uint64_t m_runCount = 0;
  // Run phases so far; entries note the one in which they last ran.
  uint64_t m_phaseNr = 0;
  // Puts note their receivers (a run phase outside the flush pass).
  bool m_inRunPhase = false;
  datavect<ComponentEntry*> m_woken;
  // Entries whose current wait includes in-ports of other owners (puts
  // there do not wake them); listed until the next look finds the wait over.
  datavect<ComponentEntry*> m_foreignWaiters;
  // Entries blocked in a put.
  uint64_t m_nPutting = 0;
  // The lowest (category, sequence number) with which an entry that ran in
  // this phase (or was passed over) would be a candidate of the next scan;
  // kNone in both when none would be. A woken entry runs in the phase only
  // below it.
  uint64_t m_boundCategory = kNone;
  uint64_t m_boundSeq = kNone;
  // A put in this phase reached an in-port that a foreign wait may include.
  bool m_foreignPut = false;

  // The trace of the current Run (one reference for the whole run) and its
  // level, read once.
  RefPtr<StrellDebugger> m_runDebugger;
  uint32_t m_runFlags = 0;
  StrellDebugger::ComponentList m_liveList;

  // Collections of one cycle, kept between cycles to reuse their storage.
  datavect<ComponentEntry*> m_deadlineEntries;
  datavect<HANDLE> m_waitHandles;
  datavect<ComponentEntry*> m_waitHandleEntries;
  // Entries whose handles a busy cycle's probe found unsignalled, and their
  // handles.
  datavect<ComponentEntry*> m_probedEntries;
  // Every entry whose wait objects the cycle's scan probed and found
  // unsignalled.
  datavect<ComponentEntry*> m_quietEntries;
  // The entries the cycle's scan found with need flush, in scan order.
  datavect<ComponentEntry*> m_flushEntries;
  // plat::EventsSetByThread() when the signalled entries were last looked
  // for in the run phase.
  uint64_t m_eventsSetSeen = 0;
  datavect<HANDLE> m_probedHandles;
  // When pending I/O was last advanced (steady clock, ns; 0 for never).
  // The blocking wait of an idle cycle drives every pending operation of
  // the graph, so a burst of busy cycles between two waits (a request or a
  // packet passing through several components) needs no probe of its own:
  // its completions are found by the wait that ends it. Busy cycles advance
  // pending I/O only once the graph has gone on for kBusyProbeNs without a
  // wait or probe, which bounds how long an operation that could finish
  // stays unseen while components keep the controller busy, at one poll()
  // per interval.
  static constexpr int64_t kBusyProbeNs = 1000000;
  int64_t m_lastProbeNs = 0;
  bool ProbeDue();
};
