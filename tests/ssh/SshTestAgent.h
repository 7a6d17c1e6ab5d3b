// An OpenSSH ssh-agent of the test's own (own socket, keys made with
// ssh-keygen and added with ssh-add).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/ssh/SshdPeer.h"

extern char** environ;

namespace logintest {

class TestAgent {
 public:
  explicit TestAgent(const std::string& dir) : m_dir(dir), m_sock(dir + "/agent.sock") {
    char* argv[] = {const_cast<char*>("ssh-agent"), const_cast<char*>("-D"), const_cast<char*>("-a"),
                    const_cast<char*>(m_sock.c_str()), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&m_pid, "ssh-agent", &quiet, nullptr, argv, environ) != 0) m_pid = 0;
    posix_spawn_file_actions_destroy(&quiet);
    for (int i = 0; m_pid && i < 500 && access(m_sock.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~TestAgent() {
    if (m_pid) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool Up() const { return m_pid && access(m_sock.c_str(), F_OK) == 0; }
  // Ends the agent at once, as a crash would: its socket stays behind.
  void KillHard() {
    if (!m_pid) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = 0;
  }
  const std::string& Socket() const { return m_sock; }

  // Makes a key of the type ("ed25519", "rsa", "ecdsa") and adds it.
  bool AddNewKey(const std::string& type) {
    const std::string file = m_dir + "/agent_key" + std::to_string(m_keys.size());
    if (std::system(("ssh-keygen -q -t " + type + " -N '' -f " + file).c_str()) != 0) return false;
    if (std::system(("SSH_AUTH_SOCK=" + m_sock + " ssh-add -q " + file + " 2>/dev/null").c_str()) != 0) return false;
    m_keys.push_back(file);
    return true;
  }
  // The public-key blob of the key added as number i (from 0).
  std::string PublicBlob(size_t i) const { return sshdpeer::PublicKeyBlob(m_keys[i] + ".pub"); }
  // The public-key line of the key added as number i (from 0).
  std::string PublicLine(size_t i) const {
    std::string s = sshdpeer::ReadFile(m_keys[i] + ".pub");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  std::string m_dir, m_sock;
  std::vector<std::string> m_keys;
  pid_t m_pid = 0;
};

}  // namespace logintest
