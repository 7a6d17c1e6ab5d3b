// The plug-in helper under a real controller: what other threads hand over
// is delivered on the main thread in hand-over order, a failure ends the
// helper after what came before it, and later hand-overs are dropped.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "framework/StrellCtlST.h"
#include "tests/vfs/VfsTestUtil.h"
#include "vfs/providers/plugin/StrellKroDllHelper.h"

using namespace vfstest;

namespace {

RefPtr<QtKroResponse> Response(uint32_t id) {
  return RefPtr<QtKroResponse>(new QtKroResponse(id, KroResponseType::Status, nullptr));
}

// Plays the root: adds the helper, hands items over from other threads and
// records what arrives.
class HelperParent : public StrellComponent {
 public:
  using Body = std::function<void(HelperParent&)>;
  // responsePort is a port object of its own, held by a counted pointer, because the posting calls
  // take it as an argument on other threads.
  explicit HelperParent(Body body)
      : outEof(this), inResponse(this), inError(this), inRemove(this), m_body(std::move(body)),
        responsePort(new QtOutPort<QtKroResponse>) {}

  // Comes before Run, so the helper already exists when a body posts. The controller takes
  // ownership, and helper is just a plain pointer to it. Responses are linked from responsePort
  // and not from a port of the helper, as each post names the port it is meant for.
  void SetUpChildren() override {
    helper = new StrellKroDllHelper;
    StrellLinks links;
    links.Add(&outEof, &helper->m_inEof);
    links.Add(&helper->GetErrorOutPort(), &inError);
    links.Add(&helper->m_outNotifyRemove, &inRemove);
    GetController()->AddComponent(OwnPtr<StrellComponent>(helper), u"dllHelper", links, ComponentRole::Dependent);
    StrellLinks replies;
    replies.Add(responsePort.Get(), &inResponse);
    GetController()->AddLinks(replies);
  }
  void Run() override { m_body(*this); }

  // Everything until the helper is gone.
  void Drain() {
    // All three kinds are taken in one wait and written to one list, so events shows the order
    // across the ports and not just within one. A null from NextOrEnd ends the loop.
    InPort* ins[] = {&inResponse, &inError, &inRemove};
    while (RefPtr<Quantum> q = NextOrEnd(*GetController(), ins, 3, &inError)) {
      if (QtKroResponse* r = q.DynCast<QtKroResponse>()) events.push_back("resp " + std::to_string(r->m_id));
      if (QtError* e = q.DynCast<QtError>()) events.push_back("error " + N(e->m_desc->AsSeq()));
      if (QtKroNotifyRemove* n = q.DynCast<QtKroNotifyRemove>()) events.push_back("remove " + N(n->m_path->AsSeq()));
    }
  }

  AutoOutPort<QtEof> outEof;
  AutoInPort<QtKroResponse> inResponse;
  AutoInPort<QtError> inError;
  AutoInPort<QtKroNotifyRemove> inRemove;
  StrellKroDllHelper* helper = nullptr;
  std::vector<std::string> events;
  Body m_body;
  RefPtr<QtOutPort<QtKroResponse>> responsePort;
};

// The parent belongs to the controller and goes with it, so its events are copied out at the end
// of the body, while it still lives.
std::vector<std::string> RunHelper(const HelperParent::Body& body) {
  std::vector<std::string> events;
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(new HelperParent([&](HelperParent& p) {
                     body(p);
                     events = p.events;
                   })),
                   u"kroRoot");
  ctl.Run();
  return events;
}

}  // namespace

TEST(PluginHelper, DeliversInHandOverOrderThenEndsWithTheFailure) {
  std::vector<std::string> events;
  StrellCtlST ctl;
  auto* parent = new HelperParent([&](HelperParent& p) {
    EXPECT_TRUE(StrellKroDllHelper::Exists());
    // Two threads, one after the other, then a failure and a late item.
    std::thread a([&] {
      for (uint32_t i = 1; i <= 3; ++i) EXPECT_TRUE(StrellKroDllHelper::PostResponse(p.responsePort, Response(i)));
    });
    // Joining before the next thread starts fixes the order of the hand-overs. The main thread
    // does not wait on its ports until Drain, so the items have to queue up in the meantime.
    a.join();
    std::thread b([&] {
      EXPECT_TRUE(StrellKroDllHelper::PostNotifyRemove(
          RefPtr<QtKroNotifyRemove>(new QtKroNotifyRemove(0, RefPtrConst<QtStr>(Str(u"/gone"))))));
      EXPECT_TRUE(StrellKroDllHelper::PostResponse(p.responsePort, Response(4)));
      EXPECT_TRUE(StrellKroDllHelper::PostErrorText(u"StrellKroDll: Wait() handler failed: no", Str(u"kroDll:m@/m")));
      // The failure closes the queue: this call and the next return false, and response 5 is
      // missing from the events at the end.
      EXPECT_FALSE(StrellKroDllHelper::PostResponse(p.responsePort, Response(5)));
      EXPECT_FALSE(StrellKroDllHelper::PostError(nullptr));
    });
    b.join();
    p.Drain();
    events = p.events;
  });
  ctl.AddComponent(OwnPtr<StrellComponent>(parent), u"kroRoot");
  ctl.Run();
  EXPECT_EQ(Join(events), "resp 1 | resp 2 | resp 3 | remove /gone | resp 4 | error StrellKroDll: Wait() handler failed: no");
  // The controller object still exists here, so the helper's registration ends with the run and
  // not with the controller.
  EXPECT_FALSE(StrellKroDllHelper::Exists());
  // Without a helper, hand-overs are dropped.
  EXPECT_FALSE(StrellKroDllHelper::PostResponse(nullptr, Response(6)));
}

// The end arrives when 40 responses are already queued, and the helper has to deliver them all
// before it goes.
TEST(PluginHelper, EndOfStreamAfterTheQueuedItems) {
  std::vector<std::string> events = RunHelper([](HelperParent& p) {
    std::thread t([&] {
      for (uint32_t i = 1; i <= 40; ++i) StrellKroDllHelper::PostResponse(p.responsePort, Response(i));
    });
    t.join();
    p.PutQuantum(p.outEof, RefPtr<QtEof>(new QtEof));
    p.Drain();
  });
  ASSERT_EQ(events.size(), 40u);
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(events[i], "resp " + std::to_string(i + 1));
}

TEST(PluginHelper, OnlyOneExists) {
  RunHelper([](HelperParent& p) {
    try {
      StrellKroDllHelper second;
      ADD_FAILURE() << "a second helper was made";
    } catch (WException& e) {
      EXPECT_EQ(N(e.GetDescription()), "StrellKroDllHelper already exists");
    }
    // The refused constructor must leave the first helper's registration alone. The end of stream
    // then lets that first helper finish, so that Drain and the run can end.
    EXPECT_TRUE(StrellKroDllHelper::Exists());
    p.PutQuantum(p.outEof, RefPtr<QtEof>(new QtEof));
    p.Drain();
  });
}
