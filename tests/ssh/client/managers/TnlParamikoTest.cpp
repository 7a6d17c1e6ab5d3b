// The server's forwarded-tcpip opens, scripted with paramiko, reaching the
// tunnel manager's server-to-client rules: each open finds its rule (exact
// address, "localhost" in any case, the one rule on its port) or is
// refused (two rules on its port, none), and open data that ends inside
// the address ends the connection with a protocol error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Wait.h"
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/TcpPeers.h"
#include "tests/ssh/client/managers/ManagerSession.h"

using namespace logintest;
using namespace SshClient;

namespace {

std::string Python() {
  const char* p = std::getenv("KRO_E2E_PYTHON");
  return p && *p ? p : "/usr/bin/python3";
}

class ForwardingServer {
 public:
  ForwardingServer(int rules, const std::vector<std::string>& opens) {
    char t[] = "/tmp/kro-tnlpk-XXXXXX";
    m_dir = mkdtemp(t) ? t : "";
    if (m_dir.empty() || std::system(("ssh-keygen -q -t ed25519 -N '' -f " + m_dir + "/host").c_str()) != 0) return;
    int out[2];
    if (pipe(out) != 0) return;
    const std::string python = Python(),
                      script = KRO_SOURCE_DIR "/tests/ssh/client/managers/paramiko_forwarding_server.py";
    std::vector<std::string> args = {python, script, m_dir + "/host", std::to_string(rules)};
    args.insert(args.end(), opens.begin(), opens.end());
    const std::string log = m_dir + "/server.log";
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      close(out[0]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(python.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    m_port = std::atoi(line.c_str());
  }
  ~ForwardingServer() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
  }
  int Port() const { return m_port; }
  std::string HostKeyBlob() const { return sshdpeer::PublicKeyBlob(m_dir + "/host.pub"); }
  std::vector<std::string> Seen() const {
    std::vector<std::string> out;
    std::istringstream log(sshdpeer::ReadFile(m_dir + "/server.log"));
    for (std::string l; std::getline(log, l);)
      if (l.rfind("seen ", 0) == 0) out.push_back(l.substr(5));
    return out;
  }
  std::string Log() const { return sshdpeer::ReadFile(m_dir + "/server.log"); }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
  int m_port = 0;
};

class Events : public Tunnel::Logger {
 public:
  void Log(const RefPtr<Tunnel::Log>& e) override {
    std::lock_guard<std::mutex> l(m_m);
    if (auto* r = dynamic_cast<Tunnel::S2COpenReceivedLog*>(e.Get())) m_received.push_back(r->m_destination.m_address.m_port);
    if (e->m_type == 11) ++m_ignored;
  }
  std::mutex m_m;
  std::vector<uint32_t> m_received;  // the target port of each channel, in order
  int m_ignored = 0;
};

RefPtr<Tunnel::S2CRule> Rule(const char16_t* listen, uint32_t targetPort) {
  RefPtr<Tunnel::S2CRule> r(new Tunnel::S2CRule);
  r->listenAddress.FromText(SeqPtr<WCHAR>(listen), 0);
  r->target.m_address.FromText(u"127.0.0.1", 0);
  r->target.m_address.m_port = targetPort;
  return r;
}

TEST(TnlParamiko, ForwardedOpensFindTheirRules) {
  if (access(Python().c_str(), X_OK) != 0 || std::system((Python() + " -c 'import paramiko' 2>/dev/null").c_str()) != 0)
    KRO_PEER_MISSING("python3 with paramiko is missing");
  tcppeers::EchoServer a, b, c, d;
  ASSERT_TRUE(a.Ok() && b.Ok() && c.Ok() && d.Ok());
  ForwardingServer server(4, {"127.0.0.1:9090", "LOCALHOST:9090", "gw.example:8080", "gw.example:6060",
                              "10.0.0.2:6060", "other.example:5050", "bad"});
  ASSERT_GT(server.Port(), 0) << server.Log();

  RefPtr<PwdAuth> password(new PwdAuth);
  password->SetPassword(SeqPtr<WCHAR>(u"pw1"));
  LoginSetup s;
  s.port = server.Port();
  s.pinnedBlob = server.HostKeyBlob();
  s.hostKeyAlg = "ssh-ed25519";
  s.settings = LoginSettings("kro", {RefPtr<Auth>(password.Get())});
  s.connection = true;
  RefPtr<Events> events(new Events);
  std::string errors;
  std::vector<uint8_t> statuses;
  s.afterLogin = [&](LoginSession& session) {
    auto* m = new StrellTnlClientManager(RefPtr<ActivityTracker>(), false, 0);
    RefPtr<Tunnel::Manager> manager = m->GetManager();
    manager->SetLogger(RefPtr<Tunnel::Logger>(events.Get()));
    mgrtest::RunManager(
        session, m, &m->m_trigger,
        mgrtest::TunnelLinks(session, m),
        [&] {
          WaitForSingleObject(manager->GetEvent()->Get(), 10000);
          for (const RefPtr<Tunnel::S2CRule>& r :
               {Rule(u"127.0.0.1:9090", a.Port()), Rule(u"0.0.0.0:8080", b.Port()), Rule(u"10.0.0.1:6060", c.Port()),
                Rule(u"10.0.0.2:6060", d.Port())}) {
            RefPtr<Tunnel::Result> res = manager->AddS2CRule(r);
            WaitForSingleObject(res->GetEvent()->Get(), 20000);
            statuses.push_back(res->GetStatus());
          }
          // Until the server has seen the connection end.
          for (int i = 0; i < 600; ++i) {
            const std::vector<std::string> seen = server.Seen();
            if (!seen.empty() && seen.back().rfind("disconnect", 0) == 0) break;
            Sleep(50);
          }
        },
        errors, 60000);
  };
  const LoginOutcome o = RunLogin(s);
  ASSERT_TRUE(o.success) << o.Trace();
  EXPECT_EQ(statuses, std::vector<uint8_t>(4, Tunnel::Done));
  const std::vector<std::string> expected = {
      "forward 127.0.0.1 9090",          "forward 0.0.0.0 8080",           "forward 10.0.0.1 6060",
      "forward 10.0.0.2 6060",           "opened 127.0.0.1 9090 echo-ok",  "opened LOCALHOST 9090 echo-ok",
      "opened gw.example 8080 echo-ok",  "refused gw.example 6060",        "opened 10.0.0.2 6060 echo-ok",
      "refused other.example 5050",      "disconnect 2"};
  EXPECT_EQ(server.Seen(), expected) << server.Log();
  std::lock_guard<std::mutex> l(events->m_m);
  EXPECT_EQ(events->m_received,
            (std::vector<uint32_t>{a.Port(), a.Port(), b.Port(), d.Port()}));
  EXPECT_EQ(events->m_ignored, 2);
  // The bad open ended the connection: the server got our disconnect with
  // reason 2 (protocol error), the last line above.
}

}  // namespace
