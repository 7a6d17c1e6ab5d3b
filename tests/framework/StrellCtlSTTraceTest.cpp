// The controller's reports to an attached trace.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "framework/StrellCtlST.h"
#include "framework/StrellTrace.h"
#include "tests/framework/StrellTestGraph.h"

using namespace strelltest;

namespace {

// Counts the events it is given and keeps the sends' reasons.
class RecordingDebugger : public StrellDebugger {
 public:
  // The level is only handed on to the base class. No override below looks at it, so a count says
  // what was reported at the level the test chose.
  explicit RecordingDebugger(uint32_t level) : StrellDebugger(level) {}

  // A key that was never counted reads as 0, because operator[] inserts a zero on first use. The
  // test can therefore ask for an event that did not occur.
  std::map<std::string, int> events;
  std::vector<SendReason> sends;
  // Kept apart from sends: a blocked attempt adds an entry here, and the same quantum adds one to
  // sends only when it is reported as sent.
  std::vector<bool> blockedFirstTime;
  uint64_t maxLiveInCycle = 0;

  void ComponentAdded(const StrellComponent*, ComponentRole, ComponentCategory, OrphanMode) override {
    ++events["added"];
  }
  void ComponentRemoved(const StrellComponent*) override { ++events["removed"]; }
  void WaitObjectAdded(const StrellComponent*, const WCHAR*, uint32_t) override { ++events["waitObject"]; }
  void TimerAdded(const StrellComponent*, uint64_t ms, TimerType) override {
    ++events["timer"];
    // The test asks for 10 ms. The bound leaves some slack but rejects an absolute time or a
    // negative one wrapped to a huge unsigned value.
    if (ms <= 20) ++events["timerWithinRange"];
  }
  void ExitChildAdding(const StrellComponent*) override { ++events["exitChild"]; }
  void ExitParentAdding(const StrellComponent*) override { ++events["exitParent"]; }
  void UnlinkWaitPortAdding(const StrellComponent*) override { ++events["unlinkWaitPort"]; }
  void HaveWorkSetting(const StrellComponent*) override { ++events["haveWork"]; }
  void NeedFlushSetting(const StrellComponent*) override { ++events["needFlush"]; }
  void CycleEntered(const ComponentList& list) override {
    ++events["cycle"];
    // A high-water mark, since the list gets shorter as components end.
    if (list.size() > maxLiveInCycle) maxLiveInCycle = list.size();
  }
  void ControllerWaiting(const ComponentList&, const ComponentList& withTimer, const ComponentList&) override {
    ++events["waiting"];
    if (withTimer.size()) ++events["waitingForTimer"];
  }
  void ControllerResumed(bool byTimer, uint64_t) override { ++events[byTimer ? "resumedByTimer" : "resumedByHandle"]; }
  void WorkSkippedOutputNotReady(const StrellComponent*) override { ++events["skippedOutput"]; }
  void WorkSkippedBlockedPutting(const StrellComponent*, const RefPtr<Quantum>&, const InPort*) override {
    ++events["skippedPutting"];
  }
  void ComponentWork(const StrellComponent*) override { ++events["work"]; }
  void MessageDiscarded(const RefPtr<Quantum>&, const OutPort*) override { ++events["discarded"]; }
  void MessageBlockedInSend(const RefPtr<Quantum>&, const OutPort*, const InPort*, bool firstTime) override {
    blockedFirstTime.push_back(firstTime);
  }
  void MessageSent(const RefPtr<Quantum>&, const OutPort*, const InPort*, SendReason reason) override {
    sends.push_back(reason);
  }
  void IoEvent(const StrellComponent*, IoObjectKind, uint64_t, IoAction, IoPhase, uint64_t) override {}
};

// The parent p runs two children, a and b, linked in a ring, then outlives them to use a timer and
// an unlinked port. This gives sends, a block, a deadlock and a discard in one run.
TEST(StrellCtlSTTrace, ReportsSendsBlocksAndLifecycle) {
  StrellCtlST ctl;
  RefPtr<RecordingDebugger> dbg(new RecordingDebugger(0xFFFF));
  // Attached before the first AddComponent so that p's own addition is counted too. The test's dbg
  // reference keeps the records readable after the run.
  ctl.AttachDebugger(RefPtr<StrellDebugger>(dbg.Get()));
  FnComponent *a = nullptr, *b = nullptr;
  auto body = [&](FnComponent& self) {
    // Both children put before they take. Three quanta fit into each in-port, so both stick at
    // their fourth put, and neither reaches the Take calls that would make room for the other.
    for (uint32_t i = 1; i <= 4; ++i) self.Put(i);
    for (int i = 0; i < 4; ++i) self.Take();
  };
  FnComponent* p = new FnComponent([&](FnComponent& self) {
    InPort* e = &self.errIn;
    while (self.Ctl().IsLinked(&self.errIn)) {
      // Requested again on each pass, so that every wait can also end when a child exits and the
      // link test is repeated.
      self.Ctl().AddExitChild();
      self.Ctl().WaitInPort(&e, 1);
    }
    // Alone now: the controller sleeps until the timer.
    self.Ctl().AddTimerIn(10, TimerType::Hard);
    // With no ports given, only the timer set above is there to end this wait.
    self.Ctl().WaitInPort(nullptr, 0);
    self.Put(99);  // nothing linked: discarded
  });
  p->m_setUp = [&](FnComponent& self) {
    a = AddChild(self, u"a", new FnComponent(body));
    // b is created before it is added because the links need the addresses of its ports. Both
    // directions go in with b, when a is already in the controller.
    b = new FnComponent(body);
    StrellLinks links;
    links.Add(&a->out, &b->in);
    links.Add(&b->out, &a->in);
    AddChild(self, u"b", b, links);
  };
  ctl.AddComponent(OwnPtr<StrellComponent>(p), u"p");
  ctl.Run();

  auto& ev = dbg->events;
  EXPECT_EQ(ev["added"], 3);
  EXPECT_EQ(ev["removed"], 3);
  EXPECT_EQ(ev["discarded"], 1);
  EXPECT_EQ(ev["timer"], 1);
  EXPECT_EQ(ev["timerWithinRange"], 1);
  // Counts that depend on how often the controller wakes get a lower bound; those fixed by the
  // graph, such as three components, are exact.
  EXPECT_GE(ev["exitChild"], 1);
  EXPECT_GE(ev["waitingForTimer"], 1);
  EXPECT_GE(ev["resumedByTimer"], 1);
  EXPECT_GE(ev["cycle"], 1);
  EXPECT_EQ(dbg->maxLiveInCycle, 3u);
  EXPECT_GE(ev["work"], 3);
  // 8 quanta sent: 7 with room (a's fourth once b has taken its input) and
  // b's fourth forced through the deadlock; a's fourth was blocked once, on
  // its first attempt.
  int regular = 0, deadlock = 0;
  for (SendReason r : dbg->sends) (r == SendReason::ForcedByDeadlock ? deadlock : regular)++;
  EXPECT_EQ(deadlock, 1);
  EXPECT_EQ(regular, 7);
  // Stops the test here if nothing was blocked, as the next line reads element 0.
  ASSERT_GE(dbg->blockedFirstTime.size(), 1u);
  EXPECT_TRUE(dbg->blockedFirstTime[0]);
}

TEST(StrellCtlSTTrace, NothingToWaitForNamesTheLiveComponents) {
  // As in the controller test of a run that can never go on, with the
  // cycle event switched on: the error names the components.
  StrellCtlST ctl;
  ctl.AttachDebugger(RefPtr<StrellDebugger>(new RecordingDebugger(StrellDebugger::kCycleEntered)));
  FnComponent* b = new FnComponent(
      [](FnComponent& c) {
        InPort* in = &c.in;
        c.Ctl().WaitInPort(&in, 1);
      },
      ComponentCategory::Filter, OrphanMode::Default, QuantaStore::kNoSchedule);
  FnComponent* a = new FnComponent([](FnComponent& c) {
    // The fourth put finds no room in b's port, so a is still live when the run fails and must be
    // named along with b.
    for (uint32_t i = 0; i < 4; ++i) c.Put(i);
  });
  ctl.AddComponent(OwnPtr<StrellComponent>(b), u"b");
  StrellLinks links;
  links.Add(&a->out, &b->in);
  ctl.AddComponent(OwnPtr<StrellComponent>(a), u"a", links, ComponentRole::Root);
  try {
    ctl.Run();
    // Reached only if Run returns normally, which would mean the stuck graph went unnoticed.
    FAIL();
  } catch (const StrellCtlST::ComponentsRemainAndNothingToWaitFor& x) {
    std::u16string text(x.GetDescription().data(), x.GetDescription().size());
    std::u16string prefix = u"StrellCtlST: components remain but none has input and there is nothing to wait for: ";
    // Must be an ASSERT: on a text shorter than the prefix, the substr below would throw
    // out_of_range.
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    std::u16string names = text.substr(prefix.size());
    // Either order is accepted, but there must be exactly these two names.
    EXPECT_TRUE(names == u"a, b" || names == u"b, a") << Narrow(SeqPtr<WCHAR>(names.data(), names.size()));
  }
}

}  // namespace
