// The transport against a real OpenSSH sshd on 127.0.0.1 (keys and
// configuration made here): for the same algorithm lists it negotiates what
// OpenSSH's own client reports with -vv, and a connection without a common
// cipher ends with our DISCONNECT, which sshd logs with reason 3 and our
// text. Before NEWKEYS packets travel in the clear, so the test frames them
// itself: version lines, KEXINIT both ways, DISCONNECT.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/ssh/TransportHarness.h"

using namespace transporttest;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// An sshd of its own on a free loopback port, with test-made host keys.
class Sshd {
 public:
  bool Start() {
    char dir[] = "/tmp/kro-sshd-XXXXXX";
    if (!mkdtemp(dir)) return Fail("mkdtemp");
    m_dir = dir;
    const std::string sshd = Run("command -v sshd || echo /usr/sbin/sshd");
    m_sshd = sshd.substr(0, sshd.find('\n'));
    for (const char* t : {"ed25519", "ecdsa", "rsa"})
      if (std::system(("ssh-keygen -q -t " + std::string(t) + " -N '' -f " + m_dir + "/host_" + t).c_str()) != 0)
        return Fail("ssh-keygen");
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    close(s);
    std::ofstream c(m_dir + "/sshd_config");
    c << "ListenAddress 127.0.0.1\nPort " << m_port << "\nHostKey " << m_dir << "/host_ed25519\nHostKey " << m_dir
      << "/host_ecdsa\nHostKey " << m_dir << "/host_rsa\nPidFile " << m_dir
      << "/sshd.pid\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nStrictModes no\nUsePAM no\n"
         "LogLevel VERBOSE\n";
    c.close();
    m_pid = fork();
    if (m_pid == 0) {
      const std::string log = m_dir + "/sshd.log";
      FILE* f = freopen(log.c_str(), "w", stderr);
      (void)f;
      execl(m_sshd.c_str(), m_sshd.c_str(), "-D", "-e", "-f", (m_dir + "/sshd_config").c_str(), (char*)nullptr);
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

  std::string Log() const { return ReadFile(m_dir + "/sshd.log"); }
  int Port() const { return m_port; }
  const std::string& Why() const { return m_why; }

 private:
  bool Fail(const std::string& why) {
    m_why = why;
    return false;
  }
  std::string m_dir, m_sshd, m_why;
  int m_port = 0;
  pid_t m_pid = -1;
};

struct Lists {
  std::string kex, hostKey, ciphers, macs;
};

// What OpenSSH's client negotiates with the same lists, from its -vv lines.
std::map<std::string, std::string> OpenSshChoice(int port, const Lists& l) {
  const std::string out =
      Run("timeout 20 ssh -vv -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no "
          "-o UserKnownHostsFile=/dev/null -o Compression=no -o KexAlgorithms=" +
          l.kex + " -o HostKeyAlgorithms=" + l.hostKey + " -o Ciphers=" + l.ciphers + " -o MACs=" + l.macs + " -p " +
          std::to_string(port) + " nobody@127.0.0.1 true 2>&1");
  std::map<std::string, std::string> r;
  std::istringstream in(out);
  std::string line;
  auto after = [](const std::string& s, const std::string& key) {
    const size_t at = s.find(key);
    if (at == std::string::npos) return std::string();
    std::string rest = s.substr(at + key.size());
    return rest.substr(0, rest.find(' '));
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("kex: algorithm: ") != std::string::npos) r["kex"] = after(line, "kex: algorithm: ");
    if (line.find("kex: host key algorithm: ") != std::string::npos)
      r["hostKey"] = after(line, "kex: host key algorithm: ");
    for (const char* dir : {"server->client", "client->server"}) {
      if (line.find(std::string("kex: ") + dir + " cipher: ") == std::string::npos) continue;
      const std::string side = std::string(dir) == "server->client" ? "In" : "Out";
      r["cipher" + side] = after(line, "cipher: ");
      std::string mac = after(line, "MAC: ");
      r["mac" + side] = mac == "<implicit>" ? "" : mac;
    }
  }
  if (r.empty()) r["output"] = out;
  return r;
}

// The plaintext binary packet of RFC 4253 before any keys: block size 8,
// at least 4 bytes of padding.
std::string Frame(uint8_t type, const std::string& payload) {
  const size_t body = 1 + 1 + payload.size();
  size_t pad = 8 - ((4 + body) % 8);
  if (pad < 4) pad += 8;
  return U32(static_cast<uint32_t>(body + pad)) + std::string(1, static_cast<char>(pad)) +
         std::string(1, static_cast<char>(type)) + payload + std::string(pad, '\0');
}

class Connection {
 public:
  explicit Connection(int port) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~Connection() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }
  void Send(const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
      const ssize_t n = write(m_fd, s.data() + at, s.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  // n bytes, or fewer when the peer closed or 10 s passed.
  std::string Read(size_t n) {
    while (m_buf.size() < n) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      char b[4096];
      const ssize_t got = read(m_fd, b, sizeof b);
      if (got <= 0) break;
      m_buf.append(b, static_cast<size_t>(got));
    }
    const std::string out = m_buf.substr(0, n);
    m_buf.erase(0, out.size());
    return out;
  }
  std::string ReadLine() {
    std::string line;
    for (;;) {
      const std::string c = Read(1);
      if (c.empty()) return line;
      if (c == "\n") break;
      line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  // The next packet's type and payload; type 0 when none came.
  std::pair<uint8_t, std::string> ReadPacket() {
    const std::string len = Read(4);
    if (len.size() < 4) return {0, std::string()};
    const uint32_t n = (uint32_t(uint8_t(len[0])) << 24) | (uint32_t(uint8_t(len[1])) << 16) |
                       (uint32_t(uint8_t(len[2])) << 8) | uint32_t(uint8_t(len[3]));
    if (n < 2 || n > 35000) return {0, std::string()};
    const std::string body = Read(n);
    if (body.size() < n) return {0, std::string()};
    const size_t pad = uint8_t(body[0]);
    if (pad + 2 > n) return {0, std::string()};
    return {uint8_t(body[1]), body.substr(2, n - 1 - pad - 1)};
  }

 private:
  int m_fd = -1;
  std::string m_buf;
};

// Our transport with the same lists; the test key-exchange factory is
// where it stops: the negotiated names are read when the handler is made.
std::map<std::string, std::string> OurChoice(int port, const Lists& l, std::string& error) {
  std::map<std::string, std::string> r;
  RunScript([&](Harness& h) {
    TransportSetup setup;
    setup.kexNames = l.kex;
    setup.hostKeyAlgs = l.hostKey;
    h.Start(setup);
    Connection c(port);
    if (!c.Ok()) {
      error = "connect failed";
      return;
    }
    const std::string ours = "SSH-2.0-KroTest_1.0";
    c.Send(ours + "\r\n");
    std::string theirs;
    for (int i = 0; i < 50 && theirs.compare(0, 4, "SSH-") != 0; ++i) theirs = c.ReadLine();
    h.Put(h.algs, RefPtr<QtSshAlgs>(new QtSshAlgs(Text(l.ciphers), Text(l.macs), Text("none"))));
    h.Put(h.localVersion, RefPtr<QtStr>(new QtStr(Wide(ours).AsSeq())));
    h.Put(h.remoteVersion, RefPtr<QtStr>(new QtStr(Wide(theirs).AsSeq())));
    h.Settle();
    // Our KEXINIT is held back until the server's has been read: without a
    // common algorithm our DISCONNECT is then the first packet sshd gets,
    // before it could give up on our KEXINIT itself.
    std::vector<RefPtr<QtSshOutPacket>> held = h.All(h.sent);
    std::pair<uint8_t, std::string> kexInit = c.ReadPacket();
    if (kexInit.first != 20) {
      error = "no KEXINIT from sshd";
      return;
    }
    h.Put(h.packet, 0, 20, kexInit.second);
    h.Settle();
    error = h.Error();
    if (error.empty())
      for (const RefPtr<QtSshOutPacket>& p : held) c.Send(Frame(static_cast<uint8_t>(p->m_type), AsString(p->m_data)));
    if (error.empty() && !h.kex.created.empty()) {
      const StrellSshTransport& t = *h.m_transport;
      r["kex"] = Narrow(t.m_negKexAlg);
      r["hostKey"] = Narrow(t.m_negHostKeyAlg);
      r["cipherIn"] = Narrow(t.m_negCipherAlgIn);
      r["cipherOut"] = Narrow(t.m_negCipherAlgOut);
      r["macIn"] = Narrow(t.m_negMacAlgIn);
      r["macOut"] = Narrow(t.m_negMacAlgOut);
    } else if (error.compare(0, 2, "7/") == 0) {
      // What the disconnect part does with a local disconnect: the code as
      // the reason, the text as the description.
      const size_t space = error.find(' ');
      const uint32_t reason = static_cast<uint32_t>(std::stoul(error.substr(2, space - 2)));
      c.Send(Frame(1, U32(reason) + Str(error.substr(space + 1)) + Str("")));
      c.Read(1);  // sshd closes the connection
    }
  });
  return r;
}

std::string Show(const std::map<std::string, std::string>& m) {
  std::string s;
  for (const auto& [k, v] : m) s += k + "=" + v + " ";
  return s;
}

}  // namespace

TEST(SshdNegotiation, SameChoicesAsOpenSshAndDisconnectWithoutACommonCipher) {
  Sshd sshd;
  if (!sshd.Start()) {
    if (InCi()) FAIL() << sshd.Why();
    GTEST_SKIP() << sshd.Why();
  }
  const std::vector<Lists> cases = {
      {"curve25519-sha256", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256"},
      {"ecdh-sha2-nistp256,curve25519-sha256", "ecdsa-sha2-nistp256,ssh-ed25519", "aes256-gcm@openssh.com,aes128-ctr",
       "hmac-sha2-512"},
      {"curve25519-sha256@libssh.org", "rsa-sha2-512,rsa-sha2-256", "chacha20-poly1305@openssh.com",
       "hmac-sha2-256-etm@openssh.com"},
      {"diffie-hellman-group14-sha256,ecdh-sha2-nistp384", "rsa-sha2-256", "aes192-ctr,aes128-ctr",
       "hmac-sha1,hmac-sha2-512-etm@openssh.com"},
  };
  for (const Lists& l : cases) {
    SCOPED_TRACE(l.kex + " " + l.hostKey + " " + l.ciphers + " " + l.macs);
    std::string error;
    const std::map<std::string, std::string> ours = OurChoice(sshd.Port(), l, error);
    EXPECT_EQ(error, "");
    const std::map<std::string, std::string> theirs = OpenSshChoice(sshd.Port(), l);
    EXPECT_EQ(ours.size(), 6u);
    EXPECT_EQ(Show(ours), Show(theirs));
  }

  // No common cipher: sshd receives our DISCONNECT with reason 3.
  std::string error;
  OurChoice(sshd.Port(), {"curve25519-sha256", "ssh-ed25519", "aes128-cbc", "hmac-sha2-256"}, error);
  EXPECT_EQ(error.substr(0, 67), "7/3 StrellSshTransport: no mutually supported inbound encryption al");
  std::string log;
  for (int i = 0; i < 50; ++i) {
    log = sshd.Log();
    if (log.find(":3: StrellSshTransport: no mutually supported") != std::string::npos) break;
    usleep(100000);
  }
  EXPECT_NE(log.find(":3: StrellSshTransport: no mutually supported inbound encryption algorithm. Local list: "
                     "aes128-cbc. Remote list: "),
            std::string::npos)
      << log;
}
