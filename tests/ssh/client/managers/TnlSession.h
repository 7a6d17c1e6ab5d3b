// The tunnel manager on a real sshd: a logged-in session with the manager
// added as the client session adds it, driven from a client thread, and the
// events it raised.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Wait.h"
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/client/managers/ManagerSession.h"

namespace tnltest {

using namespace logintest;
using namespace SshClient;

inline NetAddress Loopback(uint32_t port) {
  NetAddress a;
  a.FromText(u"127.0.0.1", 0);
  a.m_port = port;
  return a;
}

inline FwdEndpoint Endpoint(uint32_t port) {
  FwdEndpoint e;
  e.m_address = Loopback(port);
  return e;
}

// The result's status once it completed (1 when it never did).
inline uint8_t Wait(const RefPtr<Tunnel::Result>& r) {
  if (WaitForSingleObject(r->GetEvent()->Get(), 30000) != WAIT_OBJECT_0) return 1;
  return r->GetStatus();
}

// Whether something accepts connections on the loopback port.
inline bool Listening(uint16_t port) { return sshdpeer::WaitListening(port, 20); }

// Every event's code and text, in order.
class Events : public Tunnel::Logger {
 public:
  void Log(const RefPtr<Tunnel::Log>& e) override {
    std::lock_guard<std::mutex> l(m_m);
    m_codes.push_back(e->m_type);
    m_texts += N(e->Describe().AsSeq()) + "\n";
  }
  int Count(int code) {
    std::lock_guard<std::mutex> l(m_m);
    return static_cast<int>(std::count(m_codes.begin(), m_codes.end(), code));
  }
  std::string Texts() {
    std::lock_guard<std::mutex> l(m_m);
    return m_texts;
  }

 private:
  std::mutex m_m;
  std::vector<int> m_codes;
  std::string m_texts;
};

// A private sshd with the lines a test gives, and Run: a logged-in session
// whose tunnel manager the client function drives.
class TnlSshd : public mgrtest::SshdFixture {
 protected:
  bool StartSshd(const std::string& extra = "") { return SshdFixture::StartSshd(extra); }
  // onSession runs on the session's fiber once the manager is in place
  // (to open channels of the test's own).
  void Run(const std::function<void(Tunnel::Manager&)>& client,
           const std::function<void(LoginSession&)>& onSession = nullptr) {
    LoginSetup s = Login();
    bool finished = false;
    s.afterLogin = [&](LoginSession& session) {
      auto* m = new StrellTnlClientManager(RefPtr<ActivityTracker>(), false, 0);
      RefPtr<Tunnel::Manager> manager = m->GetManager();
      manager->SetLogger(RefPtr<Tunnel::Logger>(m_events.Get()));
      finished = mgrtest::RunManager(
          session, m, &m->m_trigger,
          [&](StrellCtlST& ctl) {
            mgrtest::TunnelLinks(session, m)(ctl);
            if (onSession) onSession(session);
          },
          [&] {
            WaitForSingleObject(manager->GetEvent()->Get(), 10000);
            client(manager.GetRef());
          },
          m_errors);
    };
    const LoginOutcome o = RunLogin(s);
    ASSERT_TRUE(o.success) << o.Trace();
    ASSERT_TRUE(finished);
  }

  RefPtr<Events> m_events{new Events};
  std::string m_errors;
};

}  // namespace tnltest
