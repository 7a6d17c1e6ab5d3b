// A scripted paramiko server (Debian's python3) run for one test: the
// script prints its port and serves one connection; its "seen" lines and
// log are read back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <cryptopp/base64.h>

#include "tests/ssh/SshdPeer.h"

namespace paramikopeer {

inline std::string Python() {
  const char* p = std::getenv("KRO_E2E_PYTHON");
  return p && *p ? p : "/usr/bin/python3";
}

// One run of the script for a scenario, ended with the test.
class ParamikoServer {
 public:
  // The script serves one connection in the scenario; its host key is a new
  // Ed25519 key in "host", with a second one in "host-other".
  explicit ParamikoServer(const std::string& scenario,
                          const std::string& script = KRO_SOURCE_DIR "/tests/ssh/paramiko_auth_server.py") {
    if (MakeDir({"/host", "/host-other"})) Launch(script, {scenario, m_dir + "/host"});
  }
  ~ParamikoServer() {
    if (m_out >= 0) close(m_out);
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
  }
  bool Up() const { return m_port > 0; }
  int Port() const { return m_port; }
  std::string HostKeyBlob() const {
    std::istringstream pub(sshdpeer::ReadFile(m_dir + "/host.pub"));
    std::string alg, b64, blob;
    pub >> alg >> b64;
    CryptoPP::StringSource src(b64, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(blob)));
    return blob;
  }
  // The "seen" lines the script wrote, without the prefix.
  std::vector<std::string> Seen() const {
    std::vector<std::string> out;
    std::istringstream log(sshdpeer::ReadFile(m_dir + "/server.log"));
    for (std::string l; std::getline(log, l);)
      if (l.rfind("seen ", 0) == 0) out.push_back(l.substr(5));
    return out;
  }
  std::string Log() const { return sshdpeer::ReadFile(m_dir + "/server.log"); }
  // Waits for the script to end: its standard output closes as it exits, and
  // its log is whole then. `backstopSeconds` only ends a hang. True when it
  // ended.
  bool WaitEnd(int backstopSeconds) {
    if (m_out < 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(backstopSeconds);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{m_out, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char buf[256];
      const ssize_t n = read(m_out, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0 && errno != EINTR) return false;
    }
    close(m_out);
    m_out = -1;
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    return true;
  }

 protected:
  ParamikoServer() = default;
  // A new folder with a new Ed25519 key under each of `keys`.
  bool MakeDir(std::initializer_list<const char*> keys) {
    char t[] = "/tmp/kro-paramiko-XXXXXX";
    if (!mkdtemp(t)) return false;
    m_dir = t;
    for (const char* name : keys)
      if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + m_dir + name).c_str()) != 0) return false;
    return true;
  }
  // Runs the script with `args`, its errors into "server.log", and reads
  // the port from its first line of output; the rest of its output is kept
  // open to see it end.
  void Launch(const std::string& script, std::vector<std::string> args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::string python = Python(), scriptPath = script;
    const std::string log = m_dir + "/server.log";
    std::vector<char*> argv = {python.data(), scriptPath.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      close(out[0]);
      execv(python.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    m_out = out[0];
    m_port = std::atoi(line.c_str());
  }

  std::string m_dir;
  pid_t m_pid = -1;
  int m_out = -1;
  int m_port = 0;
};

}  // namespace paramikopeer
