// A real OpenSSH sshd of the test's own on a free loopback port: host keys
// made with ssh-keygen in a private folder (their public blobs pinned by the
// test), extra configuration lines, a log to read; and a blocking TCP
// connection to it.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cryptopp/base64.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace sshdpeer {

// How long one step of a session (a login, a start, a stop) may take before
// a test calls it a hang: far beyond what a loaded machine needs, and
// within a test's own time-out.
constexpr int kGuardSeconds = 60;

// While more() holds, calls wait() (one wait for the next event, bounded
// by a moment), for kGuardSeconds at most.
inline void WaitWhile(const std::function<bool()>& more, const std::function<void()>& wait) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kGuardSeconds);
  while (more() && std::chrono::steady_clock::now() < until) wait();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The public-key blob of an OpenSSH public-key file ("alg base64 comment").
inline std::string PublicKeyBlob(const std::string& path) {
  std::istringstream pub(ReadFile(path));
  std::string alg, b64, blob;
  pub >> alg >> b64;
  CryptoPP::StringSource src(b64, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(blob)));
  return blob;
}

// A process of this machine as its /proc/PID/stat tells: its parent and
// the CPU seconds it has used (user and system).
struct ProcStat {
  pid_t pid = 0;
  pid_t parent = 0;
  double cpuSeconds = 0;
};

inline std::vector<ProcStat> ListProcesses() {
  std::vector<ProcStat> list;
  DIR* d = opendir("/proc");
  if (!d) return list;
  while (dirent* e = readdir(d)) {
    ProcStat p;
    p.pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (p.pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may hold spaces: the fields follow its end.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    rest >> state >> p.parent;
    std::string skipped;  // pgrp .. cmajflt (fields 5-13)
    for (int i = 5; i < 14 && rest >> skipped; ++i) {
    }
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    p.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    list.push_back(p);
  }
  closedir(d);
  return list;
}

// A loopback port that was free a moment ago.
uint16_t FreePort();

// Waits until something listens on the loopback port.
bool WaitListening(uint16_t port, int ms);

class Sshd {
 public:
  // extraConfig: whole lines, each ending in "\n".
  bool Start(const std::string& extraConfig = std::string()) {
    char dir[] = "/tmp/kro-sshd-XXXXXX";
    if (!mkdtemp(dir)) return Fail("mkdtemp");
    m_dir = dir;
    if (access(kSshd, X_OK) != 0) return Fail("no sshd at /usr/sbin/sshd");
    for (const char* t : {"ed25519", "ecdsa", "rsa"})
      if (std::system(("ssh-keygen -q -t " + std::string(t) + " -N '' -f " + m_dir + "/host_" + t).c_str()) != 0)
        return Fail("ssh-keygen");
    m_port = FreePort();
    return Launch(extraConfig, {"ed25519", "ecdsa", "rsa"});
  }

  // Ends the server and starts it again on the same port with the same
  // host keys, of which it loads only those of the types given.
  bool Restart(const std::string& extraConfig, const std::vector<std::string>& hostKeys) {
    Stop();
    return Launch(extraConfig, hostKeys);
  }

  // Ends the server and the processes serving its connections at once
  // (SIGKILL), as a crash would.
  void Kill() {
    if (m_pid > 0) {
      for (const ProcStat& p : ListProcesses())
        if (p.parent == m_pid) kill(p.pid, SIGKILL);
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }

  const std::string& Dir() const { return m_dir; }

  ~Sshd() {
    Stop();
    if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
  }

  // The public-key blob of the host key of that type ("ed25519", "ecdsa",
  // "rsa").
  std::string HostKeyBlob(const std::string& type) const { return PublicKeyBlob(m_dir + "/host_" + type + ".pub"); }

  std::string Log() const { return ReadFile(LogPath()); }
  std::string LogPath() const { return m_dir + "/sshd.log"; }
  int Port() const { return m_port; }
  // The listening sshd's process id (its connections are its children).
  pid_t Pid() const { return m_pid; }
  const std::string& Why() const { return m_why; }

 private:
  static constexpr const char* kSshd = "/usr/sbin/sshd";

  bool Launch(const std::string& extraConfig, const std::vector<std::string>& hostKeys) {
    std::ofstream c(m_dir + "/sshd_config");
    c << extraConfig << "ListenAddress 127.0.0.1\nPort " << m_port << "\n";
    for (const std::string& t : hostKeys) c << "HostKey " << m_dir << "/host_" << t << "\n";
    c << "PidFile " << m_dir
      << "/sshd.pid\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nStrictModes no\nUsePAM no\n"
         "LogLevel DEBUG1\n";
    c.close();
    // A restart must not see the previous server's "Server listening".
    std::remove((m_dir + "/sshd.log").c_str());
    m_pid = fork();
    if (m_pid == 0) {
      const std::string log = m_dir + "/sshd.log";
      FILE* f = freopen(log.c_str(), "w", stderr);
      (void)f;
      execl(kSshd, kSshd, "-D", "-e", "-f", (m_dir + "/sshd_config").c_str(), (char*)nullptr);
      _exit(127);
    }
    // Until it listens or ends (a minute guards against a hang).
    for (int i = 0; i < 1200; ++i) {
      if (Log().find("Server listening") != std::string::npos) return true;
      int status;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return Fail("sshd ended: " + Log());
      }
      usleep(50000);
    }
    return Fail("sshd did not start: " + Log());
  }
  void Stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }
  bool Fail(const std::string& why) {
    m_why = why;
    return false;
  }
  std::string m_dir, m_why;
  int m_port = 0;
  pid_t m_pid = -1;
};

class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  bool Ok() const { return m_fd >= 0; }
  void Send(const std::string& s);
  // What has arrived within ms milliseconds; empty when nothing did.
  std::string ReadSome(int ms);

 private:
  int m_fd = -1;
};

}  // namespace sshdpeer
