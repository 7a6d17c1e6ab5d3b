// The event trigger: one QtTrigger per signal of a manual-reset event (set
// again only after the previous trigger was taken), the same quantum each
// time; an auto-reset event works too.
#include "net/StrellEventTrigger.h"

#include <gtest/gtest.h>

#include "platform/Event.h"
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

}  // namespace
