// A real OpenSSH sshd of the test's own on a free loopback port: host keys
// made with ssh-keygen in a private folder (their public blobs pinned by the
// test), extra configuration lines, a log to read; and a blocking TCP
// connection to it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cryptopp/base64.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace sshdpeer {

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
    std::string sshd = "/usr/sbin/sshd";
    if (access(sshd.c_str(), X_OK) != 0) return Fail("no sshd at /usr/sbin/sshd");
    for (const char* t : {"ed25519", "ecdsa", "rsa"})
      if (std::system(("ssh-keygen -q -t " + std::string(t) + " -N '' -f " + m_dir + "/host_" + t).c_str()) != 0)
        return Fail("ssh-keygen");
    m_port = FreePort();
    std::ofstream c(m_dir + "/sshd_config");
    c << extraConfig << "ListenAddress 127.0.0.1\nPort " << m_port << "\nHostKey " << m_dir << "/host_ed25519\nHostKey "
      << m_dir << "/host_ecdsa\nHostKey " << m_dir << "/host_rsa\nPidFile " << m_dir
      << "/sshd.pid\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nStrictModes no\nUsePAM no\n"
         "LogLevel DEBUG1\n";
    c.close();
    m_pid = fork();
    if (m_pid == 0) {
      const std::string log = m_dir + "/sshd.log";
      FILE* f = freopen(log.c_str(), "w", stderr);
      (void)f;
      execl(sshd.c_str(), sshd.c_str(), "-D", "-e", "-f", (m_dir + "/sshd_config").c_str(), (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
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

  ~Sshd() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
  }

  // The public-key blob of the host key of that type ("ed25519", "ecdsa",
  // "rsa").
  std::string HostKeyBlob(const std::string& type) const { return PublicKeyBlob(m_dir + "/host_" + type + ".pub"); }

  std::string Log() const { return ReadFile(m_dir + "/sshd.log"); }
  int Port() const { return m_port; }
  // The listening sshd's process id (its connections are its children).
  pid_t Pid() const { return m_pid; }
  const std::string& Why() const { return m_why; }

 private:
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
