// Client managers on a real SSH connection: the manager component is added
// to a logged-in session (tests/ssh/SshClientLogin.h) as the client session
// would add it, and a client thread drives it through its Manager while
// the session's fiber waits. Errors that reach the session are collected.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtTrigger.h"
#include "platform/Time.h"
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"
#include "tests/ssh/SshClientLogin.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"

namespace mgrtest {

// Adds the manager as a dependent of the session with its start trigger and
// error linked, lets `link` link its other ports, sends the trigger and runs
// the client on a thread of its own until it returns (or `ms` pass).
// Returns false when the client did not finish in time.
inline bool RunManager(logintest::LoginSession& session, StrellComponent* manager, InPort* managerTrigger,
                       const std::function<void(StrellCtlST&)>& link, const std::function<void()>& client,
                       std::string& errors, uint64_t ms = 300000) {
  StrellCtlST& ctl = *session.GetController();
  StrellComponent::AutoOutPort<QtTrigger> trigger(&session);
  StrellComponent::AutoInPort<QtError> managerError(&session);
  StrellLinks l;
  l.Add(&trigger, managerTrigger);
  // A component whose error goes nowhere is removed at once.
  l.Add(&manager->GetErrorOutPort(), &managerError);
  ctl.AddComponent(OwnPtr<StrellComponent>(manager), u"manager", l, ComponentRole::Dependent);
  link(ctl);
  session.PutQuantum(trigger, RefPtr<QtTrigger>(new QtTrigger));
  std::atomic<bool> done{false};
  std::thread t([&] {
    client();
    done = true;
  });
  InPort* errs[] = {&session.m_inChannelError, &session.m_inRequestHandlerError, &managerError};
  const uint64_t deadline = GetTickCount64() + ms;
  try {
    while (!done && GetTickCount64() < deadline) {
      while (RefPtr<Quantum> q = ctl.GetQuantum(errs, 3))
        if (QtError* e = q.DynCast<QtError>()) errors += logintest::ErrorText(*e) + "; ";
      ctl.AddTimerIn(20, TimerType::Hard);
      ctl.WaitInPort(errs, 3);
    }
  } catch (...) {
    // The session is going (the connection ended): the client still runs
    // to its end.
    t.join();
    throw;
  }
  const bool finished = done;
  t.join();
  return finished;
}

// The tunnel manager's out-ports linked as the client session links them.
inline std::function<void(StrellCtlST&)> TunnelLinks(logintest::LoginSession& session, StrellTnlClientManager* m) {
  return [&session, m](StrellCtlST& ctl) {
    ctl.LinkOutPort(&m->m_globalRequestOut, &session.m_outSendRequest);
    ctl.LinkOutPort(&m->m_requestHandlerFactoryOut, &session.m_outAddRequestHandlerFactory);
    ctl.LinkOutPort(&m->m_channelOpenOut, &session.m_outSendChannelOpen);
    ctl.LinkOutPort(&m->m_remoteChannelFactoryOut, &session.m_outAddRemoteChannelFactory);
  };
}

// A private folder with an authorized_keys file holding the login key, a
// private sshd started with the test's lines, and the login to it.
class SshdFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/kro-mgr-XXXXXX";
    m_dir = mkdtemp(t) ? t : "";
    m_login = logintest::MakeTestKeypair(u"ssh-ed25519");
    std::ofstream(m_dir + "/authorized_keys") << m_login.authorizedLine << "\n";
  }
  void TearDown() override {
    m_sshd.reset();
    if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
  }
  // SHLVL=1: the user's shell, which starts what sshd runs for a channel,
  // skips the user's ~/.bashrc.
  bool StartSshd(const std::string& lines) {
    m_sshd.reset(new sshdpeer::Sshd);
    return m_sshd->Start(lines + "AuthorizedKeysFile " + m_dir + "/authorized_keys\nSetEnv SHLVL=1\n");
  }
  static std::string ProcessUser() {
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
  }
  // A public-key login as the process's user, with the connection layer.
  logintest::LoginSetup Login() const {
    logintest::LoginSetup s;
    s.port = m_sshd->Port();
    s.pinnedBlob = m_sshd->HostKeyBlob("ed25519");
    s.settings = logintest::LoginSettings(
        ProcessUser(), {RefPtr<SshClient::Auth>(new SshClient::PkKeypairAuth({2, 1}, m_login.keypair, false))});
    s.connection = true;
    return s;
  }

  std::string m_dir;
  logintest::TestKeypair m_login;
  std::unique_ptr<sshdpeer::Sshd> m_sshd;
};

}  // namespace mgrtest
