// The event trigger: one QtTrigger per signal of a manual-reset event (set
// again only after the previous trigger was taken), the same quantum each
// time; an auto-reset event works too.
#include "net/StrellEventTrigger.h"
#include "net/StrellPulseEventTrigger.h"

#include <gtest/gtest.h>

#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/Wait.h"

#include <chrono>
#include <thread>
#include "fuzz/NetGraphSupport.h"

using namespace nettest;

namespace {

std::vector<RefPtr<Quantum>> Watch(HANDLE event, int stopAfter) {
  int seen = 0;
  return RunGraph(
      [&](NetRoot& self) {
        auto* t = new StrellEventTrigger;
        StrellLinks links;
        links.Add(&t->m_triggerOut, &self.trigIn);
        self.Child(u"trigger", t, links);
        self.GetController()->Deliver(&t->m_handleIn, RefPtr<Quantum>(new QtHandle(event, false)));
        SetEvent(event);
      },
      nullptr,
      [&](NetRoot& self, const RefPtr<Quantum>& q) {
        if (!q.DynCast<QtTrigger>()) return;
        if (++seen < stopAfter) {
          SetEvent(event);
        } else {
          // Nobody watches the trigger any more: the controller unloads it.
          self.GetController()->UnlinkAndClear(&self.errIn);
          self.GetController()->UnlinkAndClear(&self.trigIn);
        }
      });
}

TEST(EventTrigger, OneTriggerPerSignal) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, event);
  auto got = Watch(event, 3);
  auto triggers = Pick<QtTrigger>(got);
  ASSERT_EQ(3u, triggers.size());
  EXPECT_EQ(triggers[0].Get(), triggers[2].Get());
  EXPECT_TRUE(Pick<QtError>(got).empty());
  CloseHandle(event);
}

// An auto-reset event set before the trigger looks: its poll takes the
// signal and the reset after it succeeds. (Once the controller sleeps on
// such an event, its own wait takes the signal, as a wait on Windows does.)
TEST(EventTrigger, AutoResetEventSetBeforeTheFirstLook) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(nullptr, event);
  auto got = Watch(event, 1);
  EXPECT_EQ(1u, Pick<QtTrigger>(got).size());
  EXPECT_TRUE(Pick<QtError>(got).empty());
  CloseHandle(event);
}

// Blocks until a wait sleeps on the event (bounded).
bool SomebodyWaits(HANDLE e, int n = 1) {
  auto ev = plat::LookupHandleAs<plat::EventObject>(e);
  for (int k = 0; k < 5000 && ev->Sleepers() < n; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ev->Sleepers() >= n;
}

std::vector<RefPtr<Quantum>> WatchOnce(HANDLE event) {
  return RunGraph([&](NetRoot& self) {
    auto* t = new StrellPulseEventTrigger;
    StrellLinks links;
    links.Add(&t->m_triggerOut, &self.trigIn);
    self.Child(u"trigger", t, links);
    self.GetController()->Deliver(&t->m_handleIn, RefPtr<Quantum>(new QtHandle(event, false)));
  });
}

// A pulse finds the trigger's own thread waiting: one trigger, although no
// poll ever sees the event signalled, and the component ends.
TEST(PulseEventTrigger, APulseWhileTheThreadWaitsGivesOneTrigger) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, event);
  std::thread pulser([&] {
    if (SomebodyWaits(event)) PulseEvent(event);
  });
  auto got = WatchOnce(event);
  pulser.join();
  EXPECT_EQ(1u, Pick<QtTrigger>(got).size());
  EXPECT_TRUE(Pick<QtError>(got).empty());
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(event);
}

TEST(PulseEventTrigger, AHandleSignalledAlreadyTriggersAtOnce) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(nullptr, event);
  auto got = WatchOnce(event);
  EXPECT_EQ(1u, Pick<QtTrigger>(got).size());
  EXPECT_TRUE(Pick<QtError>(got).empty());
  CloseHandle(event);
}

// The owner letting go before the handle is signalled stops the thread
// through its stop event; the trigger event is never set.
TEST(PulseEventTrigger, ReleasingTheWaitThreadStopsIt) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE trigger = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto* t = new ThreadFinal<StrellPulseEventTrigger::WaitThread>;
  t->AddRef();
  ASSERT_NE(nullptr, t->m_stopEvent.Get());
  t->m_handle = RefPtr<QtHandle>(new QtHandle(event, false));
  t->m_triggerEvent.Reset(trigger, false);
  t->Setup(ThreadFinal<StrellPulseEventTrigger::WaitThread>::kFlags,
           ThreadFinal<StrellPulseEventTrigger::WaitThread>::kStackSize);
  t->Start();
  ASSERT_TRUE(SomebodyWaits(event));
  t->Release();
  auto ev = plat::LookupHandleAs<plat::EventObject>(event);
  for (int k = 0; k < 5000 && ev->Sleepers() > 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(0, ev->Sleepers());
  EXPECT_EQ(WaitForSingleObject(trigger, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(trigger);
  CloseHandle(event);
}

}  // namespace
