#include "framework/StrellCtlST.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/Overlapped.h"
#include "platform/Sockets.h"
#include "framework/quanta/QtEof.h"
#include "platform/Time.h"
#include "tests/framework/StrellTestGraph.h"

using namespace strelltest;

namespace {

std::u16string Desc(const WException& x) {
  return std::u16string(x.GetDescription().data(), x.GetDescription().size());
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// A parent that adds children in SetUpChildren and then waits until none is
// left (its error in-port is unlinked when the last child goes, and the wait
// is abandoned).
FnComponent* AddParent(StrellCtlST& ctl, const char16_t* name, FnComponent::Body setUp,
                       FnComponent::Body run = nullptr) {
  FnComponent* p = new FnComponent(run ? std::move(run) : [](FnComponent& self) {
    for (;;) {
      self.Ctl().AddExitChild();
      InPort* e = &self.errIn;
      self.Ctl().WaitInPort(&e, 1);
      while (self.errIn.Pop()) {
      }
    }
  });
  p->m_setUp = std::move(setUp);
  ctl.AddComponent(OwnPtr<StrellComponent>(p), SeqPtr<WCHAR>(name));
  return p;
}

// --- adding components --------------------------------------------------------

TEST(StrellCtlST, AddComponentChecks) {
  StrellCtlST ctl;
  FnComponent* root = AddRoot(ctl, u"root", nullptr);
  EXPECT_EQ(root->Name(), "root");
  try {
    ctl.AddComponent(OwnPtr<StrellComponent>(root), u"again");
    FAIL();
  } catch (const StrellCtlST::ComponentAlreadyAdded& x) {
    EXPECT_EQ(Desc(x), u"StrellCtlST: the component has already been added");
  }
  for (ComponentCategory kind : {ComponentCategory::Source, ComponentCategory::Sink}) {
    try {
      ctl.AddComponent(OwnPtr<StrellComponent>(new FnComponent(nullptr, kind)), u"s");
      FAIL();
    } catch (const StrellCtlST::SourceOrSinkCannotBeRoot& x) {
      EXPECT_EQ(Desc(x), u"StrellCtlST: a source or sink canont be a root component");
    }
  }
  EXPECT_EQ(ctl.GetComponents().NrLiveEntries(), 1u);
  ctl.Run();  // the root ends at once
  EXPECT_EQ(ctl.GetComponents().NrLiveEntries(), 0u);
}

TEST(StrellCtlST, RunWithoutComponentsHasNothingToWaitFor) {
  StrellCtlST ctl;
  try {
    ctl.Run();
    FAIL();
  } catch (const StrellCtlST::ComponentsRemainAndNothingToWaitFor& x) {
    EXPECT_EQ(Desc(x), u"StrellCtlST: components remain but none has input and there is nothing to wait for: (none)");
  }
}

struct DestroyFlag : FnComponent {
  explicit DestroyFlag(bool* flag, Body body = nullptr) : FnComponent(std::move(body)), m_flag(flag) {}
  ~DestroyFlag() override { *m_flag = true; }
  bool* m_flag;
};

TEST(StrellCtlST, FailedAddRemovesTheHalfAddedComponent) {
  StrellCtlST ctl;
  // Set-up throws: the component is taken out again and deleted.
  bool gone = false;
  DestroyFlag* c = new DestroyFlag(&gone);
  c->m_setUp = [](FnComponent&) { throw std::runtime_error("set-up failed"); };
  EXPECT_THROW(ctl.AddComponent(OwnPtr<StrellComponent>(c), u"bad"), std::runtime_error);
  EXPECT_TRUE(gone);
  EXPECT_EQ(ctl.GetComponents().NrLiveEntries(), 0u);

  // A link of mismatched types: the same, and the links made before it are
  // undone with the component.
  FnComponent* root = AddRoot(ctl, u"root", nullptr);
  bool gone2 = false;
  DestroyFlag* d = new DestroyFlag(&gone2);
  StrellLinks links;
  links.Add(&root->out, &d->in);                 // fine
  links.Add(&d->GetErrorOutPort(), &root->errIn);  // fine
  TypedOutPort<QtEof> eofOut;
  links.Add(&eofOut, &d->in);  // QtEof into QtExitCode: mismatch
  EXPECT_THROW(ctl.AddComponent(OwnPtr<StrellComponent>(d), u"bad2", links, ComponentRole::Root),
               EndPointList<InPort>::EndPointMismatch);
  EXPECT_TRUE(gone2);
  EXPECT_EQ(root->out.Size(), 0u);
  EXPECT_EQ(root->errIn.EndPointList<OutPort>::Size(), 0u);
  EXPECT_EQ(ctl.GetComponents().NrLiveEntries(), 1u);
  ctl.Run();
}

TEST(StrellCtlST, ChildNamesAndFirstRunOrder) {
  // Sinks before sources before filters; within a category the oldest
  // work first (the parent was added before its filter child).
  StrellCtlST ctl;
  std::vector<std::string> log;
  auto logger = [&](FnComponent& self) { log.push_back(self.Name()); };
  AddParent(
      ctl, u"kroServer",
      [&](FnComponent& self) {
        AddChild(self, u"ctrlPipeReader", new FnComponent(logger, ComponentCategory::Source));
        AddChild(self, u"filter", new FnComponent(logger, ComponentCategory::Filter));
        AddChild(self, u"writer", new FnComponent(logger, ComponentCategory::Sink));
      },
      [&](FnComponent& self) { log.push_back(self.Name()); });
  ctl.Run();
  EXPECT_EQ(Join(log), "kroServer/writer kroServer/ctrlPipeReader kroServer kroServer/filter");
}

// --- scheduling order -----------------------------------------------------------

TEST(StrellCtlST, OldestInputFirstAndSinkBeforeFilter) {
  StrellCtlST ctl;
  std::vector<std::string> log;
  FnComponent *x = nullptr, *y = nullptr, *sink = nullptr;
  auto reader = [&](FnComponent& self) {
    for (int i = 0; i < 2; ++i) log.push_back(self.Name() + ":" + std::to_string(NumOf(self.Take())));
  };
  AddParent(
      ctl, u"p",
      [&](FnComponent& self) {
        // Linked to the parent's out-port so that their waits stay alive;
        // the parent hands them input with Deliver to fix its age.
        auto add = [&](const char16_t* name, FnComponent* c) {
          StrellLinks links;
          links.Add(&self.out, &c->in);
          return AddChild(self, name, c, links);
        };
        x = add(u"x", new FnComponent(reader));
        y = add(u"y", new FnComponent(reader));
        sink = add(u"sink", new FnComponent(reader, ComponentCategory::Sink));
      },
      [&](FnComponent& self) {
        StrellCtlST& ctl = self.Ctl();
        // Let the children start and wait for input first.
        ctl.SetHaveWork();
        self.Ctl().WaitInPort(nullptr, 0);
        // Round 1: y's input is older than x's. Round 2: the other way
        // round, and the sink gets the newest input of all.
        ctl.Deliver(&y->in, Num(1));
        ctl.Deliver(&x->in, Num(1));
        ctl.SetHaveWork();
        self.Ctl().WaitInPort(nullptr, 0);
        ctl.Deliver(&x->in, Num(2));
        ctl.Deliver(&y->in, Num(2));
        ctl.Deliver(&sink->in, Num(2));
        ctl.SetHaveWork();
        self.Ctl().WaitInPort(nullptr, 0);
        ctl.Deliver(&sink->in, Num(3));
      });
  ctl.Run();
  EXPECT_EQ(Join(log), "p/y:1 p/x:1 p/sink:2 p/x:2 p/y:2 p/sink:3");
}

TEST(StrellCtlST, EqualWakeUpsTakeTurns) {
  // Two sources woken by the same (manual-reset) event in the same cycles:
  // the one visited last by the scan runs first, and the scan direction
  // flips every cycle.
  HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(ev, nullptr);
  StrellCtlST ctl;
  std::vector<std::string> log;
  auto waiter = [&](FnComponent& self) {
    for (int i = 0; i < 4; ++i) {
      self.Ctl().AddWaitObject(ev, u"test", __LINE__);
      self.Ctl().WaitInPort(nullptr, 0);
      log.push_back(self.Name().substr(2));
    }
  };
  AddParent(ctl, u"p", [&](FnComponent& self) {
    AddChild(self, u"a", new FnComponent(waiter, ComponentCategory::Source));
    AddChild(self, u"b", new FnComponent(waiter, ComponentCategory::Source));
  });
  ctl.Run();
  ASSERT_EQ(log.size(), 8u);
  for (size_t i = 0; i < 8; i += 2) {
    EXPECT_NE(log[i], log[i + 1]) << Join(log);
    if (i >= 2) {
      EXPECT_EQ(log[i], log[i - 1]) << "order did not flip: " << Join(log);
    }
  }
  CloseHandle(ev);
}

// Input put while its receiver waits for something else keeps its age: when
// the receiver later waits on that port it runs at once, and before a
// component whose input is newer.
TEST(StrellCtlST, InputQueuedBeforeTheWaitKeepsItsAge) {
  StrellCtlST ctl;
  std::vector<std::string> log;
  FnComponent *x = nullptr, *y = nullptr;
  AddParent(
      ctl, u"p",
      [&](FnComponent& self) {
        x = new FnComponent([&](FnComponent& c) {
          StrellCtlST& ctl = c.Ctl();
          // Waits for its children (none) until the timer, while its
          // in-port gets input.
          InPort* err = &c.errIn;
          ctl.AddTimerIn(30, TimerType::Hard);
          ctl.WaitInPort(&err, 1);
          ctl.Deliver(&y->in, Num(2));
          InPort* in = &c.in;
          ctl.WaitInPort(&in, 1);
          log.push_back("x:" + std::to_string(NumOf(c.in.Pop())));
        });
        StrellLinks xl;
        xl.Add(&self.out, &x->in);
        AddChild(self, u"x", x, xl);
        StrellLinks links;
        y = new FnComponent([&](FnComponent& c) { log.push_back("y:" + std::to_string(NumOf(c.Take()))); });
        links.Add(&self.out, &y->in);
        AddChild(self, u"y", y, links);
      },
      [&](FnComponent& self) {
        StrellCtlST& ctl = self.Ctl();
        ctl.SetHaveWork();
        ctl.WaitInPort(nullptr, 0);
        ctl.Deliver(&x->in, Num(1));
        for (;;) {
          ctl.AddExitChild();
          InPort* e = &self.errIn;
          ctl.WaitInPort(&e, 1);
          while (self.errIn.Pop()) {
          }
        }
      });
  ctl.Run();
  EXPECT_EQ(Join(log), "x:1 y:2");
}

// A request handed along a chain of filters passes all of them in the cycle
// of the put that starts it: each one woken by a put runs in the same cycle
// (no new cycle starts before any of them runs), in the chain's order.
TEST(StrellCtlST, APutAlongAChainRunsEveryLinkInOneCycle) {
  StrellCtlST ctl;
  std::vector<std::string> log;
  auto link = [&](FnComponent& c) {
    for (;;) {
      const uint32_t n = NumOf(c.Take());
      log.push_back(c.Name().substr(2) + ":" + std::to_string(c.Ctl().TestAndClearFlag() ? 1 : 0));
      c.Put(n);
    }
  };
  AddParent(
      ctl, u"p",
      [&](FnComponent& self) {
        FnComponent* c = new FnComponent(link);
        StrellLinks cl;
        cl.Add(&c->out, &self.in);
        AddChild(self, u"c", c, cl);
        FnComponent* b = new FnComponent(link);
        StrellLinks bl;
        bl.Add(&b->out, &c->in);
        AddChild(self, u"b", b, bl);
        FnComponent* a = new FnComponent(link);
        StrellLinks al;
        al.Add(&self.out, &a->in);
        al.Add(&a->out, &b->in);
        AddChild(self, u"a", a, al);
      },
      [&](FnComponent& self) {
        StrellCtlST& ctl = self.Ctl();
        // Let the children start and wait for input first.
        ctl.SetHaveWork();
        ctl.WaitInPort(nullptr, 0);
        for (uint32_t round = 1; round <= 2; ++round) {
          ctl.TestAndClearFlag();
          self.Put(round);
          EXPECT_EQ(NumOf(self.Take()), round);
          log.push_back("p:" + std::to_string(ctl.TestAndClearFlag() ? 1 : 0));
        }
      });
  ctl.Run();
  // The parent ran in the cycle of its put already: the reply reaches it in
  // the next one.
  EXPECT_EQ(Join(log), "a:0 b:0 c:0 p:1 a:0 b:0 c:0 p:1");
}

// A link made to a waiting component's in-port, and dropped again while
// that component still waits on a linked port (a reply port carried in a
// request), changes nothing the next scan must see first: the receiver of
// the put made meanwhile still runs in the same cycle.
TEST(StrellCtlST, AReplyPortLinkedAndDroppedKeepsTheChainInOneCycle) {
  StrellCtlST ctl;
  std::vector<std::string> log;
  TypedOutPort<QtExitCode> reply;  // no component owns it
  AddParent(ctl, u"p", [&](FnComponent& self) {
    // c waits on its in-port, fed by f, until f's end abandons the wait.
    FnComponent* c = new FnComponent([](FnComponent& c) {
      for (;;) c.Take();
    });
    AddChild(self, u"c", c);
    // b answers f, which then sends the next round. A component that ends
    // ends the cycle's run: a and b wait until f's end abandons their waits.
    FnComponent* b = new FnComponent([&](FnComponent& b) {
      for (uint32_t i = 0;; ++i) {
        b.Take();
        log.push_back("b:" + std::to_string(b.Ctl().TestAndClearFlag() ? 1 : 0));
        b.Put(i);
      }
    });
    AddChild(self, u"b", b);
    FnComponent* a = new FnComponent([&, c](FnComponent& a) {
      for (;;) {
        const uint32_t n = NumOf(a.Take());
        a.Ctl().TestAndClearFlag();
        StrellLinks l;
        l.Add(&reply, &c->in);
        a.Ctl().AddLinks(l);
        a.Put(n);
        a.Ctl().RemoveOutPort(&reply);
      }
    });
    StrellLinks al;
    al.Add(&a->out, &b->in);
    AddChild(self, u"a", a, al);
    FnComponent* f = new FnComponent([](FnComponent& f) {
      for (uint32_t round = 1; round <= 2; ++round) {
        f.Put(round);
        f.Take();
      }
    });
    StrellLinks fl;
    fl.Add(&f->out, &a->in);
    fl.Add(&f->out, &c->in);
    fl.Add(&b->out, &f->in);
    AddChild(self, u"f", f, fl);
  });
  ctl.Run();
  EXPECT_EQ(Join(log), "b:0 b:0");
}

// A component that hands work to another by setting the event the other
// waits for (a queue the two share) does not make it wait for the next
// cycle: the waiter runs in the same one, as the receiver of a put would.
TEST(StrellCtlST, AnEventSetForAWaitingComponentRunsItInTheSameCycle) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  StrellCtlST ctl;
  std::vector<std::string> log;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    AddChild(self, u"w", new FnComponent(
                             [&](FnComponent& w) {
                               for (int i = 0; i < 2; ++i) {
                                 w.Ctl().AddWaitObject(ev, u"test", __LINE__);
                                 w.Ctl().WaitInPort(nullptr, 0);
                                 log.push_back("w:" + std::to_string(w.Ctl().TestAndClearFlag() ? 1 : 0));
                               }
                             },
                             ComponentCategory::Source));
    AddChild(self, u"s", new FnComponent([&](FnComponent& s) {
      for (int i = 0; i < 2; ++i) {
        s.Ctl().SetHaveWork();
        s.Ctl().WaitInPort(nullptr, 0);
        s.Ctl().TestAndClearFlag();
        log.push_back("s");
        SetEvent(ev);
      }
      // An ending component ends the cycle's run: s stays for one more.
      s.Ctl().SetHaveWork();
      s.Ctl().WaitInPort(nullptr, 0);
    }));
  });
  ctl.Run();
  EXPECT_EQ(Join(log), "s w:0 s w:0");
  CloseHandle(ev);
}

// The controller keeps the objects behind a component's wait handles
// between probes; once the component closes such a handle and waits on no
// objects, the object goes (a mutex's last handle must release it).
TEST(StrellCtlST, AWaitOnNoObjectsLetsGoOfTheProbedOnes) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  std::weak_ptr<plat::KernelObject> object = plat::LookupHandle(ev);
  StrellCtlST ctl;
  bool goneAfterWait = false;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    AddChild(self, u"w", new FnComponent(
                             [&](FnComponent& w) {
                               // Probed by the scans until s sets the event.
                               w.Ctl().AddWaitObject(ev, u"test", __LINE__);
                               w.Ctl().WaitInPort(nullptr, 0);
                               CloseHandle(ev);
                               w.Ctl().SetHaveWork();
                               w.Ctl().WaitInPort(nullptr, 0);
                               goneAfterWait = object.expired();
                             },
                             ComponentCategory::Source));
    AddChild(self, u"s", new FnComponent([&](FnComponent& s) {
      for (int i = 0; i < 3; ++i) {
        s.Ctl().SetHaveWork();
        s.Ctl().WaitInPort(nullptr, 0);
      }
      SetEvent(ev);
    }));
  });
  ctl.Run();
  EXPECT_TRUE(goneAfterWait);
}

// A component may wait on an in-port that it does not own (here one that no
// component owns): a put there still wakes it.
TEST(StrellCtlST, WaitOnAnInPortOfNoComponent) {
  StrellCtlST ctl;
  TypedInPort<QtExitCode> ext;
  std::vector<std::string> log;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    AddChild(self, u"w", new FnComponent([&](FnComponent& c) {
      InPort* in = &ext;
      log.push_back("w:" + std::to_string(NumOf(c.Ctl().WaitQuantum(&in, 1))));
    }));
    StrellLinks links;
    links.Add(&self.out, &ext);  // stays linked until the test ends
    AddChild(self, u"putter", new FnComponent([&](FnComponent& c) {
      c.Ctl().SetHaveWork();
      c.Ctl().WaitInPort(nullptr, 0);  // lets w start waiting first
      c.Ctl().PutNoWait(&self.out, Num(7));
    }),
             links);
  });
  ctl.Run();
  EXPECT_EQ(Join(log), "w:7");
}

// --- puts and back-pressure ---------------------------------------------------------

TEST(StrellCtlST, ProducerSuspendsAtTheFourthQuantum) {
  for (int32_t flags : {0, int32_t(QuantaStore::kNeverFull)}) {
    StrellCtlST ctl;
    std::vector<std::string> log;
    FnComponent* consumer = nullptr;
    AddParent(ctl, u"p", [&](FnComponent& self) {
      consumer = AddChild(
          self, u"c",
          new FnComponent(
              [&](FnComponent& c) {
                for (int i = 1; i <= 6; ++i) {
                  uint32_t n = NumOf(c.Take());
                  log.push_back("got" + std::to_string(n));
                }
              },
              ComponentCategory::Filter, OrphanMode::Default, flags));
      StrellLinks links;
      FnComponent* producer = new FnComponent([&](FnComponent& pr) {
        for (uint32_t i = 1; i <= 6; ++i) {
          bool placed = pr.Put(i);
          log.push_back("put" + std::to_string(i) + (placed ? "" : "(waited)") + "@" +
                        std::to_string(consumer->in.Size()));
        }
      });
      links.Add(&producer->out, &consumer->in);
      AddChild(self, u"pr", producer, links);
    });
    ctl.Run();
    if (flags == 0)
      EXPECT_EQ(Join(log),
                "put1@1 put2@2 put3@3 got1 got2 got3 put4(waited)@1 put5@2 put6@3 got4 got5 got6");
    else
      EXPECT_EQ(Join(log), "put1@1 put2@2 put3@3 put4@4 put5@5 put6@6 got1 got2 got3 got4 got5 got6");
  }
}

TEST(StrellCtlST, PutsThatNeverSuspend) {
  // A put on another component's out-port, and puts during set-up, go into
  // a full store at once; TryPutQuantum and CanPut answer without blocking.
  StrellCtlST ctl;
  std::vector<std::string> log;
  FnComponent *sinkish = nullptr, *other = nullptr;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    sinkish = AddChild(self, u"full", new FnComponent([&](FnComponent& c) {
      c.Ctl().AddTimerIn(10, TimerType::Hard);
      c.Ctl().WaitInPort(nullptr, 0);
    }));
    other = new FnComponent(nullptr);
    other->m_setUp = [&](FnComponent& o) {
      for (uint32_t i = 0; i < 4; ++i) o.Put(i);  // set-up: never held back
      log.push_back("setup:" + std::to_string(sinkish->in.Size()) + (o.Ctl().CanPut(&o.out) ? ":can" : ":cannot"));
    };
    StrellLinks links;
    links.Add(&other->out, &sinkish->in);
    AddChild(self, u"other", other, links);
  }, [&](FnComponent& self) {
    StrellCtlST& c = self.Ctl();
    bool placed = c.PutQuantum(&other->out, Num(9));
    log.push_back(std::string("foreign:") + (placed ? "placed" : "waited") + ":" + std::to_string(sinkish->in.Size()));
    log.push_back(std::string("null:") + (c.PutQuantum(&self.out, RefPtr<Quantum>()) ? "true" : "false"));
  });
  ctl.Run();
  EXPECT_EQ(Join(log), "setup:4:can foreign:placed:5 null:true");
}

TEST(StrellCtlST, TryPutAndCanPutIntoAFullStore) {
  StrellCtlST ctl;
  std::vector<std::string> log;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    FnComponent* full = AddChild(self, u"full", new FnComponent([&](FnComponent& c) {
      c.Ctl().AddTimerIn(10, TimerType::Hard);
      c.Ctl().WaitInPort(nullptr, 0);
    }));
    FnComponent* pr = new FnComponent([&, full](FnComponent& pr) {
      for (uint32_t i = 0; i < 3; ++i) pr.Put(i);
      log.push_back(pr.Ctl().CanPut(&pr.out) ? "can" : "cannot");
      log.push_back(pr.Ctl().TryPutQuantum(&pr.out, Num(7)) ? "tried" : "refused");
      log.push_back(std::to_string(full->in.Size()));
    });
    StrellLinks links;
    links.Add(&pr->out, &full->in);
    AddChild(self, u"pr", pr, links);
  });
  ctl.Run();
  EXPECT_EQ(Join(log), "cannot refused 3");
}

TEST(StrellCtlST, TwoReceiversOneFull) {
  // The free receiver gets the quantum at once; the full one when it has
  // room again, with a newer sequence number than what it held.
  StrellCtlST ctl;
  std::vector<std::string> log;
  FnComponent *freeRx = nullptr, *fullRx = nullptr;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    freeRx = AddChild(self, u"free", new FnComponent([&](FnComponent& c) {
      log.push_back("free got" + std::to_string(NumOf(c.Take())));
      // Then waits until the putter has gone (the wait is abandoned).
      InPort* in = &c.in;
      c.Ctl().WaitInPort(&in, 1);
    }));
    fullRx = AddChild(self, u"full", new FnComponent([&](FnComponent& c) {
      c.Ctl().AddTimerIn(10, TimerType::Hard);
      c.Ctl().WaitInPort(nullptr, 0);  // holds 3 until the timer
      for (int i = 0; i < 4; ++i) log.push_back("full got" + std::to_string(NumOf(c.Take())));
    }));
    FnComponent* pr = new FnComponent([&](FnComponent& pr) {
      StrellCtlST& ctl = pr.Ctl();
      for (uint32_t i = 1; i <= 3; ++i) ctl.Deliver(&fullRx->in, Num(i));
      log.push_back(pr.Put(4) ? "placed" : "waited");
    });
    StrellLinks links;
    links.Add(&pr->out, &freeRx->in);
    links.Add(&pr->out, &fullRx->in);
    AddChild(self, u"pr", pr, links);
  });
  ctl.Run();
  // The putter resumes once the full receiver has taken its input; the
  // free one got the quantum at once.
  EXPECT_EQ(Join(log), "free got4 full got1 full got2 full got3 waited full got4");
}

TEST(StrellCtlST, DeadlockBrokenByOneOverLimitDelivery) {
  StrellCtlST ctl;
  std::vector<std::string> log;
  FnComponent *a = nullptr, *b = nullptr;
  auto body = [&](FnComponent& self) {
    FnComponent* peer = &self == a ? b : a;
    for (uint32_t i = 1; i <= 4; ++i) {
      bool placed = self.Put(i);
      if (i == 4)
        log.push_back(self.Name().substr(2) + (placed ? " placed@" : " waited@") +
                      std::to_string(peer->in.Size()));
    }
    for (int i = 0; i < 4; ++i) self.Take();
    log.push_back(self.Name().substr(2) + " done");
  };
  AddParent(ctl, u"p", [&](FnComponent& self) {
    a = new FnComponent(body);
    b = new FnComponent(body);
    AddChild(self, u"a", a);
    StrellLinks links;
    links.Add(&a->out, &b->in);
    links.Add(&b->out, &a->in);
    AddChild(self, u"b", b, links);
  });
  ctl.Run();
  // a blocks first; b, the second to block, is let through with a fourth
  // quantum in a's store; b then drains its store and a finishes its put.
  EXPECT_EQ(Join(log), "b placed@4 a waited@1 a done b done");
}

TEST(StrellCtlST, CycleTestStopsOnALoopOfOtherPutters) {
  // x blocks putting into z's full store, y into x's. Re-routing z's input
  // to y turns x and y into a loop of blocked putters that does not pass
  // through t, which then puts into x's full store: its cycle test must
  // stop (no cycle for t) instead of following x and y for ever. The loop
  // itself is broken on x's next attempt.
  StrellCtlST ctl;
  std::vector<std::string> log;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    FnComponent* z = AddChild(self, u"z", new FnComponent([&](FnComponent& c) {
      c.Ctl().AddTimerIn(20, TimerType::Hard);
      c.Ctl().WaitInPort(nullptr, 0);
    }));
    auto putter = [&](FnComponent& c) {
      bool placed = c.Put(100);
      log.push_back(c.Name().substr(2) + (placed ? ":placed" : ":waited"));
    };
    FnComponent* x = new FnComponent(putter);
    FnComponent* y = new FnComponent(putter);
    StrellLinks lx;
    lx.Add(&x->out, &z->in);
    AddChild(self, u"x", x, lx);
    StrellLinks ly;
    ly.Add(&y->out, &x->in);
    AddChild(self, u"y", y, ly);
    AddChild(self, u"w", new FnComponent([&, z, y](FnComponent& c) {
      InPort* to = &y->in;
      c.Ctl().ReplaceInPort(&z->in, &to, 1);
      log.push_back("rerouted");
    }));
    FnComponent* t = new FnComponent(putter);
    StrellLinks lt;
    lt.Add(&t->out, &x->in);
    AddChild(self, u"t", t, lt);
    for (uint32_t i = 0; i < 3; ++i) {
      self.Ctl().Deliver(&z->in, Num(i));
      self.Ctl().Deliver(&x->in, Num(i));
    }
  });
  ctl.Run();
  EXPECT_EQ(Join(log), "rerouted x:waited y:waited t:waited");
}

TEST(StrellCtlST, UnlinkingTheOnlyReceiverEndsABlockedPut) {
  StrellCtlST ctl;
  std::vector<std::string> log;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    FnComponent* c = AddChild(self, u"c", new FnComponent([&](FnComponent& c) {
      c.Ctl().AddTimerIn(10, TimerType::Hard);
      c.Ctl().WaitInPort(nullptr, 0);
      c.Ctl().RemoveInPort(&c.in);
      log.push_back("unlinked, kept " + std::to_string(c.in.Size()));
    }));
    FnComponent* pr = new FnComponent([&](FnComponent& pr) {
      for (uint32_t i = 1; i <= 4; ++i) {
        bool placed = pr.Put(i);
        if (!placed) log.push_back("put" + std::to_string(i) + " returned false");
      }
      log.push_back(std::string("put5 ") + (pr.Put(5) ? "true" : "false"));
    });
    StrellLinks links;
    links.Add(&pr->out, &c->in);
    AddChild(self, u"pr", pr, links);
  });
  ctl.Run();
  EXPECT_EQ(Join(log), "unlinked, kept 3 put4 returned false put5 true");
}

// --- timers, handles and abandoned waits ---------------------------------------------

TEST(StrellCtlST, SoftAndHardTimers) {
  StrellCtlST ctl;
  std::vector<std::string> log;
  ULONGLONG t0 = GetTickCount64();
  uint64_t softElapsed = 0, hardElapsed = 0;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    // Keeps the soft waiter's in-port linked until the waiter unlinks it;
    // it waits on the waiter's out-port and ends with the waiter.
    FnComponent* feeder = new FnComponent([&](FnComponent& f) {
      InPort* in = &f.in;
      f.Ctl().WaitInPort(&in, 1);
    });
    FnComponent* w = new FnComponent([&](FnComponent& c) {
      StrellCtlST& ctl = c.Ctl();
      InPort* in = &c.in;
      // Soft timer with a linked in-port: the timer ends the wait.
      ctl.AddTimerIn(30, TimerType::Soft);
      ctl.WaitInPort(&in, 1);
      softElapsed = GetTickCount64() - t0;
      ctl.RemoveInPort(&c.in);
      // Soft timer and an in-port that nothing feeds: the wait can never
      // end by itself and is abandoned.
      ctl.AddTimerIn(30, TimerType::Soft);
      try {
        ctl.WaitInPort(&in, 1);
        log.push_back("soft returned");
      } catch (StrellComponent::WaitAbandoned&) {
        log.push_back("soft abandoned");
      }
      // A hard timer is work of its own: the timer ends the wait.
      uint64_t t1 = ctl.Now();  // the time AddTimerIn counts from
      ctl.AddTimerIn(30, TimerType::Hard);
      ctl.WaitInPort(&in, 1);
      hardElapsed = GetTickCount64() - t1;
      log.push_back("hard returned");
    });
    AddChild(self, u"feeder", feeder);
    StrellLinks links;
    links.Add(&feeder->out, &w->in);
    links.Add(&w->out, &feeder->in);
    AddChild(self, u"w", w, links);
  });
  ctl.Run();
  EXPECT_EQ(Join(log), "soft abandoned hard returned");
  EXPECT_GE(softElapsed, 30u);
  EXPECT_GE(hardElapsed, 30u);
}

TEST(StrellCtlST, HandleWakesASourceOnce) {
  // An auto-reset event set by another thread while the controller sleeps:
  // the wait takes the event's signal, and the source must still run.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  StrellCtlST ctl;
  std::vector<std::string> log;
  DWORD left = WAIT_FAILED;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    AddChild(self, u"src", new FnComponent(
                               [&](FnComponent& s) {
                                 std::thread setter([ev] {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                   SetEvent(ev);
                                 });
                                 s.Ctl().AddWaitObject(ev, u"test", __LINE__);
                                 s.Ctl().AddTimerIn(60000, TimerType::Hard);  // guard only
                                 s.Ctl().WaitInPort(nullptr, 0);
                                 setter.join();
                                 // Woken by the event, the wait took its
                                 // signal; woken by the guard, the signal
                                 // that came later is still there.
                                 left = WaitForSingleObject(ev, 0);
                                 log.push_back("woken");
                               },
                               ComponentCategory::Source));
    // A filter may not wait on handles.
    AddChild(self, u"flt", new FnComponent([&](FnComponent& f) {
      try {
        f.Ctl().AddWaitObject(ev, u"test", __LINE__);
      } catch (const StrellCtlST::OnlySourcesAndSinksCanUseWaitObjects& x) {
        log.push_back("filter refused");
      }
    }));
  });
  ctl.Run();
  EXPECT_EQ(Join(log), "filter refused woken");
  EXPECT_EQ(left, static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(ev);
}

// One SetEvent on an auto-reset event, while another component keeps every
// cycle busy: the source wakes once (the probe that found the signal took
// it), not once per cycle, and is not lost either.
TEST(StrellCtlST, OneSetEventWakesItsSourceOnceWhileTheGraphIsBusy) {
  // A second source on an event of its own shows that the busy cycles
  // probed after the signal: each time it wakes, a probe has run that would
  // have woken the first source again had the signal not been taken.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE marker = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  ASSERT_NE(marker, nullptr);
  constexpr int kProbes = 5;
  StrellCtlST ctl;
  int wakes = 0, markerWakes = 0;
  uint64_t busyCycles = 0;
  bool done = false, busyTimedOut = false;
  std::atomic<bool> fired{false};
  std::thread setter([ev, &fired] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(ev);
    fired = true;
  });
  auto source = [&](HANDLE h, int& count) {
    return new FnComponent(
        [&, h](FnComponent& s) {
          for (;;) {
            s.Ctl().AddWaitObject(h, u"test", __LINE__);
            s.Ctl().WaitInPort(nullptr, 0);
            if (done) return;
            ++count;
          }
        },
        ComponentCategory::Source);
  };
  AddParent(ctl, u"p", [&](FnComponent& self) {
    AddChild(self, u"src", source(ev, wakes));
    AddChild(self, u"marker", source(marker, markerWakes));
    AddChild(self, u"busy", new FnComponent([&](FnComponent& b) {
      // Busy until the signal was taken and the marker woke kProbes times
      // after it, and for a hundred cycles at least (a minute ends it on a
      // graph that never gets there, and the test fails).
      const ULONGLONG t0 = GetTickCount64();
      int markersSet = 0;
      while (markersSet <= kProbes || busyCycles <= 100) {
        if (GetTickCount64() - t0 > 60000) {
          busyTimedOut = true;
          break;
        }
        if (fired && wakes > 0 && markerWakes == markersSet && markersSet <= kProbes) {
          if (markersSet < kProbes) SetEvent(marker);
          ++markersSet;
        }
        ++busyCycles;
        b.Ctl().SetHaveWork();
        b.Ctl().WaitInPort(nullptr, 0);
      }
      done = true;
      SetEvent(ev);  // the sources' last wakes: they end
      SetEvent(marker);
    }));
  });
  ctl.Run();
  setter.join();
  EXPECT_FALSE(busyTimedOut);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(markerWakes, kProbes);
  CloseHandle(ev);
  CloseHandle(marker);
}

// A receive and a send on a socket finish while another component keeps
// every cycle busy, so that the controller never reaches its idle wait: the
// busy cycles' own probe finds both soon after their descriptor is ready.
// Without it the busy component would run until its guard.
TEST(StrellCtlST, SocketIoFinishesWhileAnotherComponentIsAlwaysBusy) {
  using Clock = std::chrono::steady_clock;
  // A TCP pair on 127.0.0.1; the far end is served by a thread through its
  // descriptor.
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_addr.S_un.Byte[0] = 127;
  a.sin_addr.S_un.Byte[3] = 1;
  int length = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const SOCKET far = accept(listener, nullptr, nullptr);
  ASSERT_NE(far, INVALID_SOCKET);
  const int farFd = static_cast<int>(far);
  // Far more than the kernel buffers of the pair: the send waits for the
  // drain.
  const std::string big(32 << 20, 'b');
  std::atomic<bool> received{false}, sent{false};
  std::atomic<bool> recvIssued{false}, startDrain{false};
  std::thread peer([&] {
    while (!recvIssued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(write(farFd, "hello", 5), 5);
    while (!startDrain) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<char> buf(1 << 16);
    size_t total = 0;
    while (total < big.size()) {
      const ssize_t n = read(farFd, buf.data(), buf.size());
      if (n < 0 && errno == EAGAIN) {
        pollfd p{farFd, POLLIN, 0};
        poll(&p, 1, 1000);
        continue;
      }
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    EXPECT_EQ(total, big.size());
  });

  std::string got;
  bool sendWasPending = false, busyTimedOut = false;
  uint64_t busyCycles = 0;
  StrellCtlST ctl;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    AddChild(self, u"rx", new FnComponent(
                              [&](FnComponent& c) {
                                HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                                OVERLAPPED ov{};
                                ov.hEvent = ev;
                                char buf[16];
                                WSABUF b{static_cast<ULONG>(sizeof buf), buf};
                                DWORD n = 0, flags = 0;
                                ASSERT_EQ(WSARecv(s, &b, 1, &n, &flags, &ov, nullptr), SOCKET_ERROR);
                                ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
                                recvIssued = true;
                                while (!HasOverlappedIoCompleted(&ov)) {
                                  c.Ctl().AddWaitObject(ev, u"test", __LINE__);
                                  c.Ctl().WaitInPort(nullptr, 0);
                                }
                                ASSERT_TRUE(WSAGetOverlappedResult(s, &ov, &n, FALSE, &flags));
                                got.assign(buf, n);
                                received = true;
                                CloseHandle(ev);
                              },
                              ComponentCategory::Source));
    AddChild(self, u"tx", new FnComponent(
                              [&](FnComponent& c) {
                                HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                                OVERLAPPED ov{};
                                ov.hEvent = ev;
                                WSABUF b{static_cast<ULONG>(big.size()), const_cast<char*>(big.data())};
                                DWORD n = 0;
                                sendWasPending = WSASend(s, &b, 1, &n, 0, &ov, nullptr) == SOCKET_ERROR &&
                                                 WSAGetLastError() == WSA_IO_PENDING;
                                startDrain = true;
                                while (sendWasPending && !HasOverlappedIoCompleted(&ov)) {
                                  c.Ctl().AddWaitObject(ev, u"test", __LINE__);
                                  c.Ctl().WaitInPort(nullptr, 0);
                                }
                                DWORD flags = 0;
                                EXPECT_TRUE(WSAGetOverlappedResult(s, &ov, &n, FALSE, &flags));
                                EXPECT_EQ(n, big.size());
                                sent = true;
                                CloseHandle(ev);
                              },
                              ComponentCategory::Sink));
    AddChild(self, u"busy", new FnComponent([&](FnComponent& b) {
      // Always has work until both have finished (a guard ends it on a
      // stalled machine, and then the test fails).
      const auto t0 = Clock::now();
      while (!(received && sent)) {
        if (Clock::now() - t0 > std::chrono::seconds(60)) {
          busyTimedOut = true;
          return;
        }
        ++busyCycles;
        b.Ctl().SetHaveWork();
        b.Ctl().WaitInPort(nullptr, 0);
      }
    }));
  });
  ctl.Run();
  recvIssued = true;
  startDrain = true;
  peer.join();
  for (SOCKET x : {s, far, listener}) closesocket(x);
  EXPECT_FALSE(busyTimedOut);
  EXPECT_TRUE(sendWasPending);
  EXPECT_EQ(got, "hello");
  EXPECT_GT(busyCycles, 100u);  // the graph was busy throughout
}

// --- ends of components -----------------------------------------------------------------

struct Guard {
  explicit Guard(std::vector<std::string>& log) : m_log(log) {}
  ~Guard() { m_log.push_back("guard destroyed"); }
  std::vector<std::string>& m_log;
};

TEST(StrellCtlST, MustUnloadUnwindsAnOrphan) {
  StrellCtlST ctl;
  std::vector<std::string> log;
  AddParent(
      ctl, u"p",
      [&](FnComponent& self) {
        AddChild(self, u"src", new FnComponent(
                                   [&](FnComponent& c) {
                                     Guard g(log);
                                     c.Ctl().AddExitParent();
                                     c.Ctl().AddTimerIn(60000, TimerType::Hard);  // guard only
                                     try {
                                       c.Ctl().WaitInPort(nullptr, 0);
                                       log.push_back("wait returned");
                                     } catch (StrellComponent::MustUnload&) {
                                       log.push_back("must unload");
                                       throw;
                                     }
                                   },
                                   ComponentCategory::Source));
      },
      [&](FnComponent& self) { log.push_back("parent ends"); });
  ctl.Run();
  // Unloaded, not woken by its guard.
  EXPECT_EQ(Join(log), "parent ends must unload guard destroyed");
}

TEST(StrellCtlST, LingeringOrphanFinishesItsWork) {
  // A filter child lingers after its parent has gone while it has input.
  StrellCtlST ctl;
  std::vector<std::string> log;
  AddParent(
      ctl, u"p",
      [&](FnComponent& self) {
        FnComponent* c = AddChild(self, u"c", new FnComponent([&](FnComponent& c) {
          for (int i = 0; i < 2; ++i) {
            c.Ctl().AddTimerIn(10, TimerType::Hard);
            c.Ctl().WaitInPort(nullptr, 0);
            log.push_back("tick");
          }
        }));
        (void)c;
      },
      [&](FnComponent& self) { log.push_back("parent ends"); });
  ctl.Run();
  EXPECT_EQ(Join(log), "parent ends tick tick");
}

// A read inside the null page (not through a null pointer, which the
// sanitizer builds would report before the fault).
__attribute__((noinline)) int ReadThrough(uintptr_t address) { return *reinterpret_cast<volatile int*>(address); }
volatile uintptr_t g_nullPageAddress = 0x10;

TEST(StrellCtlST, ComponentEndsBecomeErrorsAtTheParent) {
  struct Case {
    const char* what;
    std::function<void()> thrower;
    uint32_t cls;
    uint64_t code;
    std::u16string desc;
  };
  std::vector<Case> cases = {
      {"exit", [] { throw StrellComponent::Exit(ErrCls::Kro, 7, u"disk gone"); }, 10, 7, u"disk gone"},
      {"wexception", [] { throw WLitException(u"bad thing"); }, 1, 1, u"Exception in component: bad thing"},
      {"std", [] { throw std::runtime_error("plain failure"); }, 1, 1, u"Exception in component: plain failure"},
      {"fault", [] { ReadThrough(g_nullPageAddress); }, 1, 1, u"Exception in component: Null pointer read"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    StrellCtlST ctl;
    RefPtr<QtError> got;
    int errors = 0;
    AddParent(
        ctl, u"parent",
        [&](FnComponent& self) { AddChild(self, u"child", new FnComponent([&](FnComponent&) { tc.thrower(); })); },
        [&](FnComponent& self) {
          for (;;) {
            InPort* e = &self.errIn;
            self.Ctl().AddExitChild();
            RefPtr<Quantum> q = self.Ctl().GetQuantum(&e, 1);
            if (q) {
              got = q.DynCast<QtError>();
              ++errors;
            }
            if (!self.Ctl().IsLinked(&self.errIn)) return;
            self.Ctl().WaitInPort(&e, 1);
          }
        });
    ctl.Run();
    EXPECT_EQ(errors, 1);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->m_component);
    EXPECT_EQ(Narrow(got->m_component->AsSeq()), "parent/child");
    EXPECT_EQ(static_cast<uint32_t>(got->m_cls), tc.cls);
    EXPECT_EQ(got->m_code, tc.code);
    ASSERT_TRUE(got->m_desc);
    EXPECT_EQ(std::u16string(got->m_desc->AsSeq().data(), got->m_desc->size()), tc.desc);
  }
}

TEST(StrellCtlST, RelayedExitAndUnlinkedErrorPort) {
  StrellCtlST ctl;
  RefPtr<QtError> relayed(new QtError(nullptr, ErrCls::Sftp, 3, RefPtr<QtStr>(new QtStr(u"relayed")), nullptr));
  std::vector<RefPtr<Quantum>> got;
  AddParent(
      ctl, u"p",
      [&](FnComponent& self) {
        AddChild(self, u"r", new FnComponent([&](FnComponent&) { throw StrellComponent::RelayedExit{relayed}; }));
        // Its error port is linked to nothing: the error reaches nobody.
        self.Ctl().AddComponent(OwnPtr<StrellComponent>(new FnComponent([](FnComponent&) {
                                  throw StrellComponent::Exit(ErrCls::Kro, 1, u"lost");
                                })),
                                u"loose", StrellLinks(), ComponentRole::Dependent);
      },
      [&](FnComponent& self) {
        InPort* e = &self.errIn;
        for (;;) {
          self.Ctl().AddExitChild();
          while (RefPtr<Quantum> q = self.Ctl().GetQuantum(&e, 1)) got.push_back(q);
          if (!self.Ctl().IsLinked(&self.errIn)) return;
          self.Ctl().WaitInPort(&e, 1);
        }
      });
  ctl.Run();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Get(), static_cast<Quantum*>(relayed.Get()));
}

TEST(StrellCtlST, ExceptionStateIsPerFiber) {
  // a switches away inside a catch block; b throws and catches meanwhile;
  // a's rethrow still finds its own exception.
  StrellCtlST ctl;
  std::vector<std::string> log;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    AddChild(self, u"a", new FnComponent([&](FnComponent& c) {
      try {
        throw std::runtime_error("from a");
      } catch (...) {
        c.Ctl().SetHaveWork();
        c.Ctl().WaitInPort(nullptr, 0);  // b runs here
        try {
          throw;
        } catch (const std::runtime_error& e) {
          log.push_back(std::string("a rethrew ") + e.what());
        }
      }
      log.push_back("a uncaught=" + std::to_string(std::uncaught_exceptions()) +
                    (std::current_exception() ? " current" : " none"));
    }));
    AddChild(self, u"b", new FnComponent([&](FnComponent&) {
      log.push_back(std::string("b sees ") + (std::current_exception() ? "an exception" : "none"));
      try {
        throw std::logic_error("from b");
      } catch (const std::logic_error& e) {
        log.push_back(std::string("b caught ") + e.what());
      }
    }));
  });
  ctl.Run();
  EXPECT_EQ(Join(log), "b sees none b caught from b a rethrew from a a uncaught=0 none");
}

TEST(StrellCtlST, FlushPassWhenTheGraphIsIdle) {
  StrellCtlST ctl;
  std::vector<std::string> log;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    FnComponent* busy = new FnComponent([&](FnComponent& b) {
      for (int i = 0; i < 3; ++i) {
        b.Ctl().SetHaveWork();
        b.Ctl().WaitInPort(nullptr, 0);
        log.push_back("busy");
      }
      // Idle until the flusher has gone (the wait is then abandoned).
      InPort* in = &b.in;
      b.Ctl().WaitInPort(&in, 1);
    });
    FnComponent* flusher = new FnComponent([&](FnComponent& f) {
      InPort* in = &f.in;
      f.Ctl().SetNeedFlush();
      f.Ctl().WaitInPort(&in, 1);
      log.push_back(std::string("flush ") + (f.Ctl().IsFlagSet() ? "pass" : "normal"));
    });
    AddChild(self, u"busy", busy);
    StrellLinks links;
    links.Add(&busy->out, &flusher->in);
    links.Add(&flusher->out, &busy->in);
    AddChild(self, u"flusher", flusher, links);
  });
  ctl.Run();
  EXPECT_EQ(Join(log), "busy busy busy flush pass");
}

TEST(StrellCtlST, UnlinkWaitPortWakesInsteadOfAbandoning) {
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    StrellCtlST ctl;
    std::vector<std::string> log;
    AddParent(ctl, u"p", [&](FnComponent& self) {
      FnComponent* feeder = AddChild(self, u"feeder", new FnComponent([&](FnComponent& f) {
        f.Ctl().AddTimerIn(10, TimerType::Hard);
        f.Ctl().WaitInPort(nullptr, 0);
      }));
      FnComponent* w = new FnComponent([&](FnComponent& c) {
        InPort* in = &c.in;
        if (flag) c.Ctl().AddUnlinkWaitPort();
        try {
          c.Ctl().WaitInPort(&in, 1);
          log.push_back(std::string("returned, linked=") + (c.Ctl().IsLinked(&c.in) ? "1" : "0"));
        } catch (StrellComponent::WaitAbandoned&) {
          log.push_back("abandoned");
        }
      });
      StrellLinks links;
      links.Add(&feeder->out, &w->in);
      AddChild(self, u"w", w, links);
    });
    ctl.Run();
    EXPECT_EQ(Join(log), flag ? "returned, linked=0" : "abandoned");
  }
}

TEST(StrellCtlST, TableCompactionKeepsComponentsReachable) {
  // Children end one after another; the table fills its holes by moving
  // live entries, which must stay reachable under their new indexes.
  StrellCtlST ctl;
  constexpr int kChildren = 12;
  std::vector<int> turns(kChildren, 0);
  AddParent(ctl, u"p", [&](FnComponent& self) {
    for (int i = 0; i < kChildren; ++i) {
      std::u16string name = u"c" + std::u16string(1, char16_t(u'a' + i));
      AddChild(self, name.c_str(), new FnComponent([&, i](FnComponent& c) {
        for (int k = 0; k <= i; ++k) {
          c.Ctl().SetHaveWork();
          c.Ctl().WaitInPort(nullptr, 0);
          ++turns[i];
        }
      }));
    }
  });
  ctl.Run();
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(turns[i], i + 1) << i;
  EXPECT_EQ(ctl.GetComponents().NrLiveEntries(), 0u);
}

TEST(StrellCtlST, IdleRelaysOfALongChainWakeOnInputAcrossCompaction) {
  // A chain of relays far longer than a machine word, each idle on its
  // in-port until a token reaches it. The downstream relays end after two
  // tokens, so the table compacts and moves the upstream relays (added
  // last, at the highest indexes) while they wait idle; every token must
  // still wake them.
  StrellCtlST ctl;
  constexpr int kRelays = 150;
  constexpr int kLongLived = 40;
  constexpr uint32_t kTokens = 6;
  std::vector<FnComponent*> relays(kRelays, nullptr);
  std::vector<uint32_t> got(kRelays, 0);
  std::vector<uint32_t> atSink;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    FnComponent* sink = AddChild(self, u"sink", new FnComponent([&](FnComponent& c) {
      for (;;) atSink.push_back(NumOf(c.Take()));
    }));
    StrellLinks links;
    for (int i = kRelays - 1; i >= 0; --i) {
      const uint32_t forward = i < kLongLived ? kTokens : 2;
      std::u16string name = u"r" + std::u16string(1, char16_t(u'0' + i % 10)) + std::u16string(1, char16_t(u'a' + i / 10));
      relays[i] = AddChild(self, name.c_str(), new FnComponent([&, i, forward](FnComponent& c) {
        for (uint32_t k = 0; k < forward; ++k) {
          RefPtr<Quantum> q = c.Take();
          ++got[i];
          c.PutQuantum(c.out, q);
        }
      }));
      links.Add(&relays[i]->out, i + 1 < kRelays ? &relays[i + 1]->in : &sink->in);
    }
    FnComponent* producer = AddChild(self, u"producer", new FnComponent([&](FnComponent& c) {
      for (uint32_t k = 1; k <= kTokens; ++k) {
        c.Put(k);
        c.Ctl().SetHaveWork();
        c.Ctl().WaitInPort(nullptr, 0);
      }
    }));
    links.Add(&producer->out, &relays[0]->in);
    self.Ctl().AddLinks(links);
  });
  ctl.Run();
  for (int i = 0; i < kRelays; ++i) EXPECT_EQ(got[i], i < kLongLived ? kTokens : 2u) << i;
  EXPECT_EQ(atSink, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(ctl.GetComponents().NrLiveEntries(), 0u);
}

TEST(StrellCtlST, RunErrorUnwindsEveryFiberFirst) {
  // a blocks putting into b's full store, whose quanta never wake b (store
  // flag 0x2): nothing can ever run. Run throws, but only after both fibers
  // have unwound.
  StrellCtlST ctl;
  std::vector<std::string> log;
  FnComponent* b = new FnComponent(
      [&](FnComponent& c) {
        Guard g(log);
        InPort* in = &c.in;
        c.Ctl().WaitInPort(&in, 1);
      },
      ComponentCategory::Filter, OrphanMode::Default, QuantaStore::kNoSchedule);
  FnComponent* a = new FnComponent([&](FnComponent& c) {
    Guard g(log);
    for (uint32_t i = 0; i < 4; ++i) c.Put(i);
  });
  ctl.AddComponent(OwnPtr<StrellComponent>(b), u"b");
  StrellLinks links;
  links.Add(&a->out, &b->in);
  ctl.AddComponent(OwnPtr<StrellComponent>(a), u"a", links, ComponentRole::Root);
  EXPECT_THROW(ctl.Run(), StrellCtlST::ComponentsRemainAndNothingToWaitFor);
  EXPECT_EQ(Join(log), "guard destroyed guard destroyed");
  EXPECT_EQ(ctl.GetComponents().NrLiveEntries(), 2u);
}

// --- port operations -------------------------------------------------------------

TEST(StrellCtlST, GetQuantumTakesTheOldest) {
  StrellCtlST ctl;
  TypedInPort<QtExitCode> a, b;
  InPort* ports[2] = {&a, &b};
  a.Put(Num(1), 9);
  b.Put(Num(2), 7);
  uint64_t index = 99;
  EXPECT_EQ(NumOf(ctl.PeekQuantum(ports, 2, &index)), 2u);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(NumOf(ctl.GetQuantum(ports, 2, &index)), 2u);
  EXPECT_EQ(index, 1u);
  b.Put(Num(3), 9);
  EXPECT_EQ(NumOf(ctl.GetQuantum(ports, 2, &index)), 1u);  // a tie goes to the first
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(ctl.HasInput(ports, 2));
  EXPECT_TRUE(ctl.GetQuantum(ports, 2));
  EXPECT_FALSE(ctl.GetQuantum(ports, 2, &index));
  EXPECT_FALSE(ctl.HasInput(ports, 2));
}

TEST(StrellCtlST, BypassMovesQueuedInputDownstream) {
  StrellCtlST ctl;
  TypedOutPort<QtExitCode> upstream, middleOut;
  TypedInPort<QtExitCode> middleIn, downstream;
  StrellLinks links;
  links.Add(&upstream, &middleIn);
  links.Add(&middleOut, &downstream);
  ctl.AddLinks(links);
  ctl.Deliver(&downstream, Num(1));
  ctl.Deliver(&middleIn, Num(2));
  ctl.Deliver(&middleIn, Num(3));
  uint64_t before = ctl.CurrentSeqNr();
  ctl.Bypass(&middleIn, &middleOut);
  ASSERT_EQ(upstream.Size(), 1u);
  EXPECT_EQ(upstream.At(0), &downstream);
  EXPECT_EQ(middleOut.Size(), 0u);
  EXPECT_EQ(middleIn.EndPointList<OutPort>::Size(), 0u);
  EXPECT_EQ(middleIn.Size(), 0u);
  ASSERT_EQ(downstream.Size(), 3u);
  EXPECT_EQ(NumOf(downstream.Pop()), 1u);
  uint64_t s2 = 0, s3 = 0;
  downstream.Size(&s2);
  EXPECT_EQ(NumOf(downstream.Pop()), 2u);
  downstream.Size(&s3);
  EXPECT_EQ(NumOf(downstream.Pop()), 3u);
  EXPECT_EQ(s2, s3);
  EXPECT_GT(s2, before);
}

// A running graph: the middle component steps out of the way while its
// in-port is full and the upstream putter is blocked on it. The waiting
// receiver wakes for the moved quanta alone, and the blocked put goes on to
// the receiver.
TEST(StrellCtlST, BypassWakesTheReceiverAndThePutter) {
  StrellCtlST ctl;
  std::vector<std::string> log;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    FnComponent* rx = AddChild(self, u"rx", new FnComponent([&](FnComponent& c) {
      for (int i = 0; i < 5; ++i) log.push_back("got" + std::to_string(NumOf(c.Take())));
    }));
    FnComponent* mid = new FnComponent([&](FnComponent& c) {
      InPort* in = &c.in;
      while (c.in.Size() < StrellCtlST::kStoreLimit) c.Ctl().WaitInPort(&in, 1);
      log.push_back("bypass");
      c.Ctl().Bypass(&c.in, &c.out);
    });
    StrellLinks midLinks;
    midLinks.Add(&mid->out, &rx->in);
    AddChild(self, u"mid", mid, midLinks);
    FnComponent* tx = new FnComponent([&](FnComponent& c) {
      for (uint32_t i = 1; i <= 5; ++i) c.Put(i);
      log.push_back("sent");
    });
    StrellLinks txLinks;
    txLinks.Add(&tx->out, &mid->in);
    AddChild(self, u"tx", tx, txLinks);
  });
  ctl.Run();
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(log.front(), "bypass");
  std::vector<std::string> got;
  for (const std::string& l : log)
    if (l != "bypass" && l != "sent") got.push_back(l);
  EXPECT_EQ(Join(got), "got1 got2 got3 got4 got5");
  EXPECT_EQ(ctl.GetComponents().NrLiveEntries(), 0u);
}

TEST(StrellCtlST, UnlinkKeepsOrDropsQueuedInput) {
  StrellCtlST ctl;
  TypedOutPort<QtExitCode> out;
  TypedInPort<QtExitCode> a, b, c;
  StrellLinks links;
  links.Add(&out, &a);
  links.Add(&out, &b);
  links.Add(&out, &c);
  ctl.AddLinks(links);
  ctl.PutNoWait(&out, Num(1));
  ctl.RemoveInPort(&a);
  ctl.UnlinkAndClear(&b);
  ctl.ReplaceInPort(&c, nullptr, 0);
  EXPECT_EQ(out.Size(), 0u);
  EXPECT_EQ(a.Size(), 1u);
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_FALSE(ctl.IsLinked(&out));
}

TEST(StrellCtlST, AddLinksStopsAtAMismatch) {
  StrellCtlST ctl;
  TypedOutPort<QtExitCode> out;
  TypedInPort<QtExitCode> a;
  TypedInPort<QtEof> wrong;
  TypedOutPort<QtEof> eof;
  StrellLinks links;
  links.Add(&out, &a);
  links.Add(&out, &wrong);
  links.Add(&eof, &wrong);
  EXPECT_THROW(ctl.AddLinks(links), EndPointList<InPort>::EndPointMismatch);
  EXPECT_TRUE(ctl.IsLinked(&a));
  EXPECT_FALSE(ctl.IsLinked(&wrong));
}

TEST(StrellCtlST, ForwardQueuedForwardsWhatWasQueued) {
  StrellCtlST ctl;
  uint64_t forwarded = 0;
  std::vector<uint32_t> got;
  AddParent(ctl, u"p", [&](FnComponent& self) {
    FnComponent* sink = AddChild(self, u"sink", new FnComponent([&](FnComponent& s) {
      for (int i = 0; i < 5; ++i) got.push_back(NumOf(s.Take()));
    }));
    FnComponent* fw = new FnComponent([&](FnComponent& f) {
      // Five queued; the forwarder blocks at the fourth, and meanwhile a
      // sixth arrives that must stay queued.
      forwarded = f.Ctl().ForwardQueued(&f.in, &f.out);
    });
    for (uint32_t i = 1; i <= 5; ++i) fw->in.Put(Num(i), i);
    StrellLinks links;
    links.Add(&fw->out, &sink->in);
    AddChild(self, u"fw", fw, links);
    FnComponent* late = new FnComponent([&](FnComponent& l) { l.Put(6); });
    StrellLinks l2;
    l2.Add(&late->out, &fw->in);
    AddChild(self, u"late", late, l2);
  });
  ctl.Run();
  EXPECT_EQ(forwarded, 5u);
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

// --- several controllers ------------------------------------------------------------

TEST(StrellCtlST, ControllersOnSeveralThreads) {
  constexpr uint32_t kItems = 2000;
  std::atomic<int> ok{0};
  auto run = [&] {
    StrellCtlST ctl;
    uint32_t last = 0;
    AddParent(ctl, u"p", [&](FnComponent& self) {
      FnComponent* rx = AddChild(self, u"rx", new FnComponent([&](FnComponent& r) {
        for (uint32_t i = 1; i <= kItems; ++i) last = NumOf(r.Take());
      }));
      FnComponent* tx = new FnComponent([&](FnComponent& t) {
        for (uint32_t i = 1; i <= kItems; ++i) t.Put(i);
      });
      StrellLinks links;
      links.Add(&tx->out, &rx->in);
      AddChild(self, u"tx", tx, links);
    });
    ctl.Run();
    if (last == kItems) ++ok;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(run);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
}

// A component with four numbered in-ports: in, b, c, d.
class Quad : public FnComponent {
 public:
  explicit Quad(Body body) : FnComponent(std::move(body)), b(this), c(this), d(this) {}
  AutoInPort<QtExitCode> b, c, d;
};

TEST(StrellCtlST, AnyOfHelpersTakeInPortOrderAndClearFreesTheQueue) {
  StrellCtlST ctl;
  std::vector<std::string> log;
  Quad* q = nullptr;
  auto body = [&](FnComponent& self) {
    Quad& me = static_cast<Quad&>(self);
    StrellCtlST& c = self.Ctl();
    // Both ports get input, the first one given the newer: it is taken
    // first all the same, where GetQuantum would take the older.
    log.push_back("2of2:" + std::to_string(NumOf(c.WaitAnyOf2(&me.b, &me.in))));
    log.push_back("4of4:" + std::to_string(NumOf(c.TryGetAnyOf4(&me.d, &me.c, &me.b, &me.in))));
    log.push_back(c.TryGetAnyOf4(&me.in, &me.b, &me.c, &me.d) ? "not empty" : "empty");
    c.WaitAnyOf4(&me.in, &me.b, &me.c, &me.d);
    log.push_back("woken:" + std::to_string(me.d.Size()));
    c.ClearPortQueue(&me.d);
    log.push_back("cleared:" + std::to_string(me.d.Size()));
    // The freed queue takes new input.
    log.push_back("again:" + std::to_string(NumOf(c.WaitAnyOf2(&me.in, &me.d))));
  };
  AddParent(
      ctl, u"p",
      [&](FnComponent& self) {
        q = new Quad(body);
        StrellLinks links;
        for (InPort* p : {static_cast<InPort*>(&q->in), static_cast<InPort*>(&q->b), static_cast<InPort*>(&q->c),
                          static_cast<InPort*>(&q->d)})
          links.Add(&self.out, p);
        AddChild(self, u"q", q, links);
      },
      [&](FnComponent& self) {
        StrellCtlST& c = self.Ctl();
        auto settle = [&] {
          c.SetHaveWork();
          c.WaitInPort(nullptr, 0);
        };
        settle();
        c.Deliver(&q->in, Num(1));
        c.Deliver(&q->b, Num(2));
        settle();
        for (uint32_t n = 4; n < 8; ++n) c.Deliver(&q->d, Num(n));
        settle();
        c.Deliver(&q->d, Num(9));
      });
  ctl.Run();
  EXPECT_EQ(Join(log), "2of2:2 4of4:1 empty woken:4 cleared:0 again:9");
}

}  // namespace
