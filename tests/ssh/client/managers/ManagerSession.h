// A private sshd for the client managers' tests, with the runner of
// tests/ssh/client/managers/ManagerRun.h.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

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

}  // namespace mgrtest
