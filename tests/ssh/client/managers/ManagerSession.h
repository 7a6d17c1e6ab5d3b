// A private sshd for the client managers' tests, with the runner of
// tests/ssh/client/managers/ManagerRun.h, and a whole connection thread
// run as its owner runs it, for the managers its session builds.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Wait.h"
#include "ssh/client/ConnectionThread.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/client/ClientSessionRun.h"
#include "tests/ssh/client/managers/ManagerRun.h"

namespace mgrtest {

// Settings of a connection thread to 127.0.0.1:port as the user, trusting
// the host key blob and none of the user's own stores.
inline RefPtr<SshClient::Settings> ThreadSettings(const std::string& user,
                                                  const std::vector<RefPtr<SshClient::Auth>>& methods, int port,
                                                  const std::string& hostKeyBlob) {
  RefPtr<SshClient::Settings> s = clientrun::ClientSettings(user, methods, port);
  RefPtr<QtBytes> blob(new QtBytes);
  blob->GetWritable().assign(reinterpret_cast<const unsigned char*>(hostKeyBlob.data()), hostKeyBlob.size());
  s->m_hostKeys.push_back(blob.Get());
  s->m_noGlobalSettings = s->m_noGlobalProxySettings = s->m_noGlobalKeypairs = s->m_noGlobalHostKeys = true;
  s->m_noProfileProxySettings = s->m_noProfileKeypairs = s->m_noProfileHostKeys = true;
  return s;
}

// Until the manager runs (its session has logged in and started it).
template <class ManagerT>
bool WaitRunning(ManagerT& m) {
  for (int i = 0; i < 300 && m.GetState(true) == 0; ++i) WaitForSingleObject(m.GetEvent()->Get(), 200);
  return m.GetState(false) == 1;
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
  // The same login for a connection thread.
  RefPtr<SshClient::Settings> ConnectionSettings() const {
    return ThreadSettings(ProcessUser(),
                          {RefPtr<SshClient::Auth>(new SshClient::PkKeypairAuth({2, 1}, m_login.keypair, false))},
                          m_sshd->Port(), m_sshd->HostKeyBlob("ed25519"));
  }

  std::string m_dir;
  logintest::TestKeypair m_login;
  std::unique_ptr<sshdpeer::Sshd> m_sshd;
};

// Records the events of one manager family for the test to read; each
// test says how a code is followed for the events it looks into.
template <class LoggerT, class LogT>
class EventRecorder : public LoggerT {
 public:
  void Log(const RefPtr<LogT>& e) override {
    std::lock_guard<std::mutex> l(m_m);
    m_events.push_back(e);
  }
  // The event codes in order, separated by spaces, each followed by what
  // `more` says of its event.
  std::string CodesWith(const std::function<std::string(LogT&)>& more) {
    std::lock_guard<std::mutex> l(m_m);
    std::string s;
    for (const auto& e : m_events) {
      if (!s.empty()) s += " ";
      s += std::to_string(e->m_type) + more(*e.Get());
    }
    return s;
  }
  // Each event's description on a line of its own.
  std::string Texts() {
    std::lock_guard<std::mutex> l(m_m);
    std::string s;
    for (const auto& e : m_events) s += logintest::N(e->Describe().AsSeq()) + "\n";
    return s;
  }
  int Count(uint8_t type) {
    std::lock_guard<std::mutex> l(m_m);
    int n = 0;
    for (const auto& e : m_events) n += e->m_type == type;
    return n;
  }
  // The first event of the type E, or none.
  template <class E>
  RefPtr<E> First() {
    std::lock_guard<std::mutex> l(m_m);
    for (const auto& e : m_events)
      if (auto* x = dynamic_cast<E*>(e.Get())) return RefPtr<E>(x);
    return RefPtr<E>();
  }

 private:
  std::mutex m_m;
  std::vector<RefPtr<LogT>> m_events;
};

// Every event of a connection thread.
class ConnectionEvents : public EventRecorder<SshClient::Logger, SshClient::Log> {
 public:
  // Until the connection's stop event has come, or ms have passed.
  bool WaitStopped(int ms) {
    for (int i = 0; i < ms / 20 && Count(SshClient::ConnectionStoppedLog::kType) == 0; ++i) usleep(20000);
    return Count(SshClient::ConnectionStoppedLog::kType) != 0;
  }
};

// A profile handler that has no profiles to open.
class NoProfiles : public SshClient::Profile {
 public:
  RefPtr<SshClient::ProfileFile> Open(const RefPtr<QtStr>&) override {
    throw WLitException(u"no profiles here");
  }
};

// Runs a connection thread as its owner does (settings, interface mask,
// start), hands `client` the interfaces its session published, then lets
// go of the thread. The connection's events, once it has stopped.
inline RefPtr<ConnectionEvents> RunConnectionThread(
    const RefPtr<SshClient::Settings>& settings, uint32_t mask,
    const std::function<void(const SshClient::ConnectionThread::Interfaces&)>& client) {
  RefPtr<ConnectionEvents> events(new ConnectionEvents);
  SshClient::ThreadHolder thread;
  SshClient::ConnectionThread::Create(thread);
  thread->SetSettings(settings);
  thread->SetProfile(RefPtr<SshClient::Profile>(new NoProfiles));
  thread->SetLogger(RefPtr<SshClient::Logger>(events.Get()));
  thread->SelectInterfaces(mask);
  thread->Start();
  client(thread->GetInterfaces());
  thread.Reset();
  EXPECT_TRUE(events->WaitStopped(20000)) << events->Texts();
  return events;
}

}  // namespace mgrtest
