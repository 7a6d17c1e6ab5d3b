// The client-manager frame alone: a manager component of a test family on
// a controller of its own thread, driven from the test's threads through
// its Manager. No SSH is involved: each request carries a number, and the
// component completes it with the number doubled.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <future>
#include <thread>
#include <vector>

#include "framework/StrellCtlST.h"
#include "framework/quanta/QtTrigger.h"
#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/Wait.h"
#include "ssh/client/managers/ClientManagerFrame.h"
#include "tests/framework/StrellTestGraph.h"

namespace {

// The test family's client interfaces, named as a manager Part would.
struct TestEvent : public RefCountable {
  uint64_t m_value = 0;
};
class TestLogger : public virtual RefCountable {
 public:
  virtual void Log(const RefPtr<TestEvent>& event) = 0;
};
class TestResultIface : public RefCountable {
 public:
  virtual const RefPtr<QtHandle>& GetEvent() = 0;
  virtual uint8_t GetState() = 0;
  virtual const SshClient::ErrorInfo& GetErrorInfo() = 0;
  virtual uint64_t GetValue() = 0;
};
class TestManagerIface : public RefCountable {
 public:
  virtual void SetLogger(const RefPtr<TestLogger>& logger) = 0;
  virtual const RefPtr<QtHandle>& GetEvent() = 0;
  virtual uint8_t GetState(bool resetEvent) = 0;
  virtual RefPtr<TestResultIface> Post(uint64_t n) = 0;
};

struct TestTraits {
  using ManagerIface = TestManagerIface;
  using ResultIface = TestResultIface;
  using Logger = TestLogger;
  using Event = TestEvent;
  using Payload = uint64_t;
};
using Frame = ClientManager::Frame<TestTraits>;

class TestResult : public Frame::Result {
 public:
  const RefPtr<QtHandle>& GetEvent() override { return EventRef(); }
  uint8_t GetState() override { return StateNow(); }
  const SshClient::ErrorInfo& GetErrorInfo() override { return ErrorNow(); }
  uint64_t GetValue() override { return Done() ? m_value : ~uint64_t(0); }
  uint64_t m_value = 0;
};

class TestManager : public Frame::Manager {
 public:
  using Frame::Manager::Manager;
  uint8_t GetState(bool resetEvent) override { return StateNow(resetEvent); }
  RefPtr<TestResultIface> Post(uint64_t n) override {
    return RefPtr<TestResultIface>(static_cast<TestResult*>(Submit(uint64_t(n), RefPtr<Frame::Result>(new TestResult)).Get()));
  }
};

// Payloads with a meaning of their own.
constexpr uint64_t kHold = 1000000001;   // wait for the release event first
constexpr uint64_t kThrow = 1000000002;  // leave Run with an error

// What the manager component leaves behind for the test.
struct Shared {
  HANDLE release = nullptr;
  std::atomic<int> wakeUps{0};
  std::atomic<bool> holding{false};
  std::vector<uint64_t> order;  // written on the controller's thread only
};

class TestManagerComponent : public StrellComponent {
 public:
  explicit TestManagerComponent(Shared& shared) : m_trigger(this), m_shared(shared) {
    m_core.SetManager(new TestManager(&m_core));
  }
  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  void Run() override {
    StrellCtlST* ctl = GetController();
    InPort* trigger = &m_trigger;
    while (!RefPtr<Quantum>(ctl->WaitQuantum(&trigger, 1)).DynCast<QtTrigger>()) {
    }
    m_core.Start();
    struct StopGuard {
      Frame::Core& core;
      ~StopGuard() { core.Stop(); }
    } stop{m_core};
    for (;;) {
      RefPtr<Frame::Request> r = m_core.Take();
      if (!r) {
        ctl->AddWaitObject(m_core.RequestEvent(), u"test", __LINE__);
        ctl->WaitInPort(nullptr, 0);
        ++m_shared.wakeUps;
        continue;
      }
      if (r->m_payload == kThrow) throw Exit(ErrCls::Strell, 0, u"TestManager: asked to fail");
      if (r->m_payload == kHold) {
        m_shared.holding = true;
        ctl->AddWaitObject(m_shared.release, u"test", __LINE__);
        ctl->WaitInPort(nullptr, 0);
      }
      m_shared.order.push_back(r->m_payload);
      RefPtr<TestEvent> e(new TestEvent);
      e->m_value = r->m_payload;
      m_core.Log(e);
      if (!r->m_result) continue;
      static_cast<TestResult*>(r->m_result.Get())->m_value = r->m_payload * 2;
      r->m_result->Complete(ClientManager::kSucceeded);
    }
  }
  RefPtr<TestManager> GetManager() const { return RefPtr<TestManager>(static_cast<TestManager*>(m_core.GetManager().Get())); }

  AutoInPort<QtTrigger> m_trigger;
  Frame::Core m_core;
  Shared& m_shared;
};

// The client session's part: adds the manager, hands its Manager to the
// test, sends the start trigger when "go" is set and ends (taking the
// manager with it) when "quit" is set.
class SessionComponent : public StrellComponent {
 public:
  SessionComponent(HANDLE go, HANDLE quit, Shared& shared, std::promise<TestManagerComponent*>& out)
      : m_out(this), m_errIn(this), m_go(go), m_quit(quit), m_shared(shared), m_promise(out) {}
  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  void Run() override {
    StrellCtlST* ctl = GetController();
    TestManagerComponent* m = new TestManagerComponent(m_shared);
    StrellLinks l;
    l.Add(&m_out, &m->m_trigger);
    // A component whose error goes nowhere is removed at once.
    l.Add(&m->GetErrorOutPort(), &m_errIn);
    ctl->AddComponent(OwnPtr<StrellComponent>(m), u"testManager", l, ComponentRole::Dependent);
    m_promise.set_value(m);
    ctl->AddWaitObject(m_go, u"test", __LINE__);
    ctl->WaitInPort(nullptr, 0);
    PutQuantum(m_out, RefPtr<QtTrigger>(new QtTrigger));
    ctl->AddWaitObject(m_quit, u"test", __LINE__);
    ctl->WaitInPort(nullptr, 0);
  }
  AutoOutPort<QtTrigger> m_out;
  AutoInPort<QtError> m_errIn;
  HANDLE m_go, m_quit;
  Shared& m_shared;
  std::promise<TestManagerComponent*>& m_promise;
};

HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// A controller thread running the session and the manager.
struct Rig {
  Rig() : go(NewEvent()), quit(NewEvent()) {
    shared.release = NewEvent();
    std::promise<TestManagerComponent*> p;
    std::future<TestManagerComponent*> f = p.get_future();
    thread = std::thread([this, &p] {
      StrellCtlST ctl;
      strelltest::AddRoot(ctl, u"root", [this, &p](strelltest::FnComponent& self) {
        SessionComponent* s = new SessionComponent(go, quit, shared, p);
        StrellLinks l;
        l.Add(&s->GetErrorOutPort(), &self.errIn);
        self.Ctl().AddComponent(OwnPtr<StrellComponent>(s), u"session", l, ComponentRole::Dependent);
        InPort* e = &self.errIn;
        try {
          self.Ctl().WaitQuantum(&e, 1);
        } catch (const StrellComponent::WaitAbandoned&) {
        }
      });
      ctl.Run();
    });
    component = f.get();
    manager = component->GetManager();
  }
  ~Rig() {
    End();
    CloseHandle(go);
    CloseHandle(quit);
    CloseHandle(shared.release);
  }
  void Start() {
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(manager->GetEvent()->Get(), 60000), WAIT_OBJECT_0);
  }
  // Ends the session, which takes the manager with it.
  void End() {
    if (!thread.joinable()) return;
    SetEvent(quit);
    thread.join();
  }

  HANDLE go, quit;
  Shared shared;
  std::thread thread;
  TestManagerComponent* component = nullptr;  // valid until End
  RefPtr<TestManager> manager;
};

bool Completed(const RefPtr<TestResultIface>& r, DWORD ms = 10000) {
  return WaitForSingleObject(r->GetEvent()->Get(), ms) == WAIT_OBJECT_0;
}

}  // namespace

TEST(ClientManagerFrame, RefusedBeforeTheTriggerAndAfterTheComponentWent) {
  RefPtr<TestResultIface> early, late;
  RefPtr<TestManager> manager;
  {
    Rig rig;
    manager = rig.manager;
    EXPECT_EQ(manager->GetState(false), ClientManager::kNotStarted);
    EXPECT_FALSE(IsSignaledT(manager->GetEvent()->Get()));
    early = manager->Post(5);
    EXPECT_TRUE(IsSignaledT(early->GetEvent()->Get()));
    rig.Start();
    EXPECT_EQ(manager->GetState(true), ClientManager::kRunning);
    RefPtr<TestResultIface> r = manager->Post(21);
    ASSERT_TRUE(Completed(r));
    EXPECT_EQ(r->GetState(), ClientManager::kSucceeded);
    EXPECT_EQ(r->GetValue(), 42u);
    rig.End();
    // Destruction signals the Manager's event again.
    EXPECT_TRUE(IsSignaledT(manager->GetEvent()->Get()));
    late = manager->Post(6);
  }
  for (const RefPtr<TestResultIface>& r : {early, late}) {
    EXPECT_TRUE(IsSignaledT(r->GetEvent()->Get()));
    EXPECT_EQ(r->GetState(), ClientManager::kNotAccepted);
    EXPECT_TRUE(r->GetErrorInfo().IsEmpty());
    EXPECT_EQ(r->GetValue(), 0u);
  }
  EXPECT_EQ(manager->GetState(false), ClientManager::kGone);
}

TEST(ClientManagerFrame, GetStateResetsTheEventOnlyWhenAsked) {
  Rig rig;
  rig.Start();
  ASSERT_TRUE(IsSignaledT(rig.manager->GetEvent()->Get()));
  EXPECT_EQ(rig.manager->GetState(false), ClientManager::kRunning);
  EXPECT_TRUE(IsSignaledT(rig.manager->GetEvent()->Get()));
  EXPECT_EQ(rig.manager->GetState(true), ClientManager::kRunning);
  EXPECT_FALSE(IsSignaledT(rig.manager->GetEvent()->Get()));
}

TEST(ClientManagerFrame, BackToBackRequestsWakeItOnceAndRunInOrder) {
  Rig rig;
  rig.Start();
  ASSERT_TRUE(Completed(rig.manager->Post(1)));
  // Most likely idle again by now; if not, it finds the burst without
  // waiting at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int before = rig.shared.wakeUps.load();
  std::vector<RefPtr<TestResultIface>> results;
  {
    // Holding the shared lock keeps the component from taking any of them
    // before the last is queued.
    CsLock hold(rig.manager->Mutex());
    for (uint64_t n = 2; n <= 4; ++n) results.push_back(rig.manager->Post(n));
  }
  for (const auto& r : results) ASSERT_TRUE(Completed(r));
  EXPECT_LE(rig.shared.wakeUps.load() - before, 1);
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i]->GetValue(), 2 * (i + 2));
}

TEST(ClientManagerFrame, PendingResultShowsBlanksAndDestructionCompletesTheQueue) {
  Rig rig;
  rig.Start();
  RefPtr<TestResultIface> held = rig.manager->Post(kHold);
  // The component has taken the held request and waits for the release.
  for (int i = 0; i < 2000 && !rig.shared.holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(rig.shared.holding);
  std::vector<RefPtr<TestResultIface>> queued;
  for (uint64_t n = 10; n < 13; ++n) queued.push_back(rig.manager->Post(n));
  EXPECT_EQ(held->GetState(), ClientManager::kPending);
  EXPECT_TRUE(held->GetErrorInfo().IsEmpty());
  EXPECT_EQ(held->GetValue(), ~uint64_t(0));
  EXPECT_FALSE(Completed(queued[0], 50));
  // The session ends before the manager got to them: the request in hand
  // and the three queued ones are abandoned.
  rig.End();
  for (const auto& r : queued) {
    ASSERT_TRUE(Completed(r, 0));
    EXPECT_EQ(r->GetState(), ClientManager::kNotAccepted);
  }
  ASSERT_TRUE(Completed(held, 0));
  EXPECT_EQ(held->GetState(), ClientManager::kNotAccepted);
  EXPECT_EQ(rig.manager->GetState(false), ClientManager::kGone);
}

TEST(ClientManagerFrame, RunLeftByAnErrorRefusesWhatComesNext) {
  Rig rig;
  rig.Start();
  RefPtr<TestResultIface> queued;
  {
    CsLock hold(rig.manager->Mutex());
    rig.manager->Post(kThrow);
    queued = rig.manager->Post(7);
  }
  ASSERT_TRUE(Completed(queued));
  EXPECT_EQ(queued->GetState(), ClientManager::kNotAccepted);
  EXPECT_EQ(rig.manager->GetState(false), ClientManager::kGone);
  RefPtr<TestResultIface> after = rig.manager->Post(8);
  ASSERT_TRUE(Completed(after, 0));
  EXPECT_EQ(after->GetState(), ClientManager::kNotAccepted);
}

struct Events : public TestLogger {
  void Log(const RefPtr<TestEvent>& e) override {
    std::lock_guard<std::mutex> l(m);
    values.push_back(e->m_value);
  }
  std::mutex m;
  std::vector<uint64_t> values;
};

TEST(ClientManagerFrame, LoggerSeesTheEventsWhileItIsSet) {
  Rig rig;
  rig.Start();
  RefPtr<Events> events(new Events);
  ASSERT_TRUE(Completed(rig.manager->Post(1)));
  rig.manager->SetLogger(RefPtr<TestLogger>(events.Get()));
  ASSERT_TRUE(Completed(rig.manager->Post(2)));
  ASSERT_TRUE(Completed(rig.manager->Post(3)));
  rig.manager->SetLogger(RefPtr<TestLogger>());
  ASSERT_TRUE(Completed(rig.manager->Post(4)));
  std::lock_guard<std::mutex> l(events->m);
  EXPECT_EQ(events->values, (std::vector<uint64_t>{2, 3}));
}

// A request without a result is carried out and released; a refused one
// is dropped.
TEST(ClientManagerFrame, RequestWithoutResult) {
  Rig rig;
  EXPECT_FALSE(rig.manager->Submit(99, RefPtr<Frame::Result>()));
  rig.Start();
  EXPECT_FALSE(rig.manager->Submit(98, RefPtr<Frame::Result>()));
  ASSERT_TRUE(Completed(rig.manager->Post(97)));
  rig.End();
  EXPECT_EQ(rig.shared.order, (std::vector<uint64_t>{98, 97}));
}

class CountedComponent : public StrellComponent {
 public:
  explicit CountedComponent(int& alive) : m_alive(alive) { ++m_alive; }
  ~CountedComponent() override { --m_alive; }
  int& m_alive;
};

TEST(ClientManagerFrame, FactoryOwnsTheChannelUntilHandedOver) {
  int alive = 0;
  {
    RefPtr<ClientManager::Factory> f(new ClientManager::Factory(OwnPtr<StrellComponent>(new CountedComponent(alive))));
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
  OwnPtr<StrellComponent> taken;
  {
    RefPtr<ClientManager::Factory> f(new ClientManager::Factory(OwnPtr<StrellComponent>(new CountedComponent(alive))));
    taken = f->CreateChannel();
    EXPECT_TRUE(taken.Owns());
  }
  EXPECT_EQ(alive, 1);
  taken = OwnPtr<StrellComponent>();
  EXPECT_EQ(alive, 0);
}

// Eight threads post 10,000 requests each, keeping up to 64 in flight:
// every one completes with its own answer, and each thread's requests are
// carried out in the order it posted them.
TEST(ClientManagerFrame, EightThreadsLoseNothing) {
  constexpr uint64_t kThreads = 8, kEach = 10000, kWindow = 64;
  Rig rig;
  rig.Start();
  std::atomic<uint64_t> failures{0};
  std::vector<std::thread> posters;
  for (uint64_t t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      std::deque<std::pair<uint64_t, RefPtr<TestResultIface>>> inFlight;
      auto settle = [&] {
        auto& [n, r] = inFlight.front();
        if (!Completed(r, 30000) || r->GetState() != ClientManager::kSucceeded || r->GetValue() != 2 * n) ++failures;
        inFlight.pop_front();
      };
      for (uint64_t i = 0; i < kEach; ++i) {
        const uint64_t n = (t << 32) | i;
        inFlight.emplace_back(n, rig.manager->Post(n));
        if (inFlight.size() == kWindow) settle();
      }
      while (!inFlight.empty()) settle();
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(failures.load(), 0u);
  rig.End();
  ASSERT_EQ(rig.shared.order.size(), kThreads * kEach);
  std::vector<uint64_t> next(kThreads, 0);
  uint64_t outOfOrder = 0;
  for (uint64_t n : rig.shared.order) {
    const uint64_t t = n >> 32;
    if (t >= kThreads || (n & 0xFFFFFFFF) != next[t]) ++outOfOrder;
    else ++next[t];
  }
  EXPECT_EQ(outOfOrder, 0u);
}
