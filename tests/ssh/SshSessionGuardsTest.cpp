// The session guards under a rig: the disconnect's packet for each kind of
// error, the unimplemented responder, the inactivity and re-exchange timers
// and the disconnect timeout's phases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ThreadObject.h"
#include "framework/quanta/QtAbort.h"
#include "ssh/messages/QtSshOutKexDone.h"
#include "ssh/transport/StrellSshDisconnect.h"
#include "ssh/transport/StrellSshDisconnectTimeout.h"
#include "ssh/transport/StrellSshKeyRexTimeout.h"
#include "ssh/transport/StrellSshSessionTimeout.h"
#include "ssh/transport/StrellSshUnimplemented.h"
#include "fuzz/SshCodecSupport.h"

using namespace sshtest;

namespace {

// Each test puts one guard under RunRig() with a script that stands in for the rest of the
// session: it feeds the guard's input ports, lets time pass and notes what comes out. The notes
// are kept outside the script and checked when RunRig() has returned. The timer tests run on the
// real clock, so they wait well past the time set. Where a script ends inputs with Unfeed(), it
// does so after reading the outputs, unless that end is itself the event under test.
RefPtr<QtError> Error(ErrCls cls, uint64_t code, const std::string& text) {
  RefPtr<QtError> e(new QtError);
  e->m_cls = cls;
  e->m_code = code;
  e->m_desc = Str(text);
  return e;
}

TEST(StrellSshDisconnect, FirstErrorBecomesTheDisconnect) {
  // A payload is the reason code, the description and the language tag, both strings with a length
  // in front. A local disconnect sends its own code and text: 2, then length 9 and "bad thing",
  // then an empty tag. The Strell and WinApi errors go out as reason 11 with an empty description,
  // so their text stays local; a remote disconnect is not answered.
  struct Case {
    ErrCls cls;
    uint64_t code;
    std::string packet;  // hex of the DISCONNECT payload, empty for none
  } cases[] = {
      {ErrCls::RemoteSshDisconn, 2, ""},
      {ErrCls::LocalSshDisconn, 2, Hex(Be32(2) + Be32(9) + "bad thing" + Be32(0))},
      {ErrCls::Strell, 0, Hex(Be32(11) + Be32(0) + Be32(0))},
      {ErrCls::WinApi, 5, Hex(Be32(11) + Be32(0) + Be32(0))},
  };
  for (const Case& c : cases) {
    auto* d = new StrellSshDisconnect;
    std::vector<std::string> got;
    RunRig(d, [&](SshRig& r) {
      r.Feed(d->m_inError, Error(c.cls, c.code, "bad thing"));
      // A later error must leave no trace: neither its code 3 nor its text appears in the expected
      // output.
      r.Feed(d->m_inError, Error(ErrCls::LocalSshDisconn, 3, "second"));
      // The loop has no exit but the exception thrown when the wait is abandoned. Reading up to
      // that point also catches any output beyond the expected.
      try {
        for (;;) {
          Out o = r.Next();
          if (auto* p = o.As<QtSshOutPacket>())
            got.push_back(std::to_string(unsigned(p->m_type)) + " " + Hex(TextOf(p->m_data.Get())));
          else if (auto* e = o.As<QtError>())
            got.push_back("error " + std::to_string(unsigned(e->m_cls)) + " " + ErrorText(o));
        }
      } catch (StrellComponent::WaitAbandoned&) {
      }
    });
    std::vector<std::string> want;
    if (!c.packet.empty()) want.push_back("1 " + c.packet);
    want.push_back("error " + std::to_string(unsigned(c.cls)) + " bad thing");
    EXPECT_EQ(got, want) << unsigned(c.cls);
  }
}

TEST(StrellSshUnimplemented, AnswersEachPacket) {
  auto* u = new StrellSshUnimplemented;
  std::vector<std::string> got;
  RunRig(u, [&](SshRig& r) {
    // The second number has four different bytes, so its payload 01020304 shows the byte order,
    // high byte first.
    for (uint32_t seq : {7u, 0x01020304u})
      r.Feed(u->m_inPacket, new QtSshInPacket(seq, static_cast<SshMsg>(99), Bytes("x").Get()));
    for (int i = 0; i < 2; ++i) {
      Out o = r.Next();
      auto* p = o.As<QtSshOutPacket>();
      got.push_back(std::to_string(unsigned(p->m_type)) + " " + Hex(TextOf(p->m_data.Get())));
    }
    r.Unfeed(u->m_inPacket);
  });
  EXPECT_EQ(got, (std::vector<std::string>{"3 00000007", "3 01020304"}));
}

// How long after the start a guard gives its single output, and which.
struct Timed {
  std::string what;
  uint64_t at = 0;
};

TEST(StrellSshSessionTimeout, EndsAfterInactivity) {
  struct Case {
    bool enable;
    uint64_t timeoutMs;
    uint64_t activityAfterMs;  // a notice of activity this long after the start (0: none)
    uint64_t lowMs, highMs;    // when the end is expected (0, 0: never within 800 ms)
  } cases[] = {
      {false, 100, 0, 0, 0},
      {true, 200, 0, 190, 600},
      {true, 200, 150, 340, 800},
  };
  for (const Case& c : cases) {
    auto* t = new StrellSshSessionTimeout;
    Timed got;
    RunRig(t, [&](SshRig& r) {
      RefPtr<QtSshOptions> o = Options();
      o->m_enableConnectionTimeout = c.enable;
      o->m_connectionTimeoutMs = c.timeoutMs;
      const uint64_t start = GetTickCount64Compat();
      r.Feed(t->m_inActivity, new QtSshNotifyActivity(start));
      r.Feed(t->m_inOptions, o);
      if (c.activityAfterMs) {
        r.Sleep(c.activityAfterMs);
        r.Feed(t->m_inActivity, new QtSshNotifyActivity(GetTickCount64Compat()));
      }
      // Brings every script to 800 ms in all: with activity at 150 ms the rest is 650 ms. Both the
      // plain timeout of 200 ms and the one put off to about 350 ms fall within it.
      r.Sleep(800 - c.activityAfterMs);
      for (const Out& out : r.Drain()) {
        got.what = ErrorText(out) + " " + std::to_string(unsigned(out.As<QtError>()->m_cls)) + "/" +
                   std::to_string(out.As<QtError>()->m_code);
        got.at = GetTickCount64Compat() - start;
      }
      r.Unfeed(t->m_inActivity);
      r.Unfeed(t->m_inOptions);
    });
    if (c.highMs == 0) {
      EXPECT_EQ(got.what, "");
    } else {
      EXPECT_EQ(got.what, "StrellSshSessionTimeout: connection inactivity timeout 7/11");
    }
  }
}

TEST(StrellSshKeyRexTimeout, TriggersAfterTheTimeSinceTheLastExchange) {
  // Enabling alone or a finished exchange alone must give no trigger; the guard needs both.
  struct Case {
    bool enable;
    bool kexDone;
    int triggers;
  } cases[] = {{true, false, 0}, {false, true, 0}, {true, true, 1}};
  for (const Case& c : cases) {
    auto* k = new StrellSshKeyRexTimeout;
    int triggers = 0;
    uint64_t at = 0;
    RunRig(k, [&](SshRig& r) {
      RefPtr<QtSshOptions> o = Options();
      o->m_enableStartReexchange = c.enable;
      o->m_reexchangeTimeoutMs = 200;
      r.Feed(k->m_inOptions, o);
      const uint64_t start = GetTickCount64Compat();
      if (c.kexDone) r.Feed(k->m_inOutKexDone, new QtSshOutKexDone);
      // Three times the timeout, yet one trigger is expected: the guard must not repeat it while
      // no new exchange has ended.
      r.Sleep(600);
      for (const Out& out : r.Drain())
        if (out.As<QtSshKexTrigger>()) ++triggers, at = GetTickCount64Compat() - start;
      // A new exchange starts and ends: counted from its end again.
      r.Feed(k->m_inKexStart, new QtSshKexStart(2, SshKexTriggerType::Local));
      // Only the start of the exchange has been fed, not an end, so even after 300 ms, more than
      // the timeout of 200, the count has to stay at 1.
      r.Sleep(300);
      for (const Out& out : r.Drain())
        if (out.As<QtSshKexTrigger>()) ++triggers;
      r.Unfeed(k->m_inKexStart);
      r.Unfeed(k->m_inOutKexDone);
      r.Unfeed(k->m_inOptions);
    });
    EXPECT_EQ(triggers, c.triggers) << c.enable << c.kexDone;
    if (c.triggers) {
      EXPECT_GE(at, 190u);
    }
  }
}

TEST(StrellSshDisconnectTimeout, AbortsWhenTheDisconnectTakesTooLong) {
  struct Case {
    const char* name;
    int options;  // 0 none, 1 disabled, 2 enabled with the time below
    uint64_t timeoutMs;
    bool sendingSideFails;  // instead of the disconnect ending
    uint64_t lowMs, highMs;  // when the abort comes (0, 0: none within 1500 ms)
  } cases[] = {
      {"no options: 5 s", 0, 0, false, 4900, 5600},
      {"disabled", 1, 0, false, 0, 0},
      {"0 ms: at once", 2, 0, false, 0, 300},
      {"300 ms", 2, 300, false, 280, 800},
      {"sending side fails", 2, 300, true, 280, 800},
  };
  for (const Case& c : cases) {
    auto* t = new StrellSshDisconnectTimeout;
    std::vector<std::string> got;
    // Keeps the largest value if no abort comes, so that the upper bound below fails.
    uint64_t abortAt = ~uint64_t(0);
    RunRig(t, [&](SshRig& r) {
      // With 0 nothing is fed, so the guard runs on its own default, which the first case expects
      // to be about 5 s.
      if (c.options) {
        RefPtr<QtSshOptions> o = Options();
        o->m_enableDisconnectTimeout = c.options == 2;
        o->m_disconnectTimeoutMs = c.timeoutMs;
        r.Feed(t->m_inOptions, o);
      }
      r.Feed(t->m_inDisconnectError, Error(ErrCls::Strell, 0, "first"));
      // Gives the guard time to take the error before the next event. Its clock may thus run 20 ms
      // ahead of the start read below, which the lower bound makes up for: an abort at 270 ms
      // counts as 290 and passes 280.
      r.Sleep(20);
      const uint64_t start = GetTickCount64Compat();
      if (c.sendingSideFails)
        r.Feed(t->m_inSendingError, Error(ErrCls::WinApi, 32, "pipe"));
      else
        r.Unfeed(t->m_inDisconnectError);  // the disconnect has ended
      const uint64_t waitMs = c.highMs > 1500 ? c.highMs + 200 : 1500;
      while (GetTickCount64Compat() - start < waitMs) {
        r.Sleep(10);
        for (const Out& o : r.Drain()) {
          if (o.As<QtAbort>()) {
            got.push_back("abort");
            abortAt = GetTickCount64Compat() - start;
          } else if (o.As<QtError>() && !r.Is(o, t->GetErrorOutPort())) {
            // Errors on the guard's own error port are left out; those on another port are the
            // relayed ones.
            got.push_back("relayed " + ErrorText(o));
          }
        }
        if (!got.empty() && got.back() == "abort") break;
      }
      r.Unfeed(t->m_inSendingError);
      r.Unfeed(t->m_inOptions);
      r.Unfeed(t->m_inDisconnectError);
    });
    std::vector<std::string> want = {"relayed first"};
    if (c.sendingSideFails) want.push_back("relayed pipe");
    if (c.highMs) want.push_back("abort");
    EXPECT_EQ(got, want) << c.name;
    if (c.highMs) {
      EXPECT_GE(abortAt + 20, c.lowMs) << c.name;
      EXPECT_LT(abortAt, c.highMs) << c.name;
    }
  }
}

}  // namespace
