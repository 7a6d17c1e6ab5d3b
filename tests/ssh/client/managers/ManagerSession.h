// A private sshd for the client managers' tests, with the runner of
// tests/ssh/client/managers/ManagerRun.h.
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

#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/client/managers/ManagerRun.h"

namespace mgrtest {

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

}  // namespace mgrtest
