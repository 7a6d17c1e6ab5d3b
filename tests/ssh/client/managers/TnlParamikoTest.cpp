// The server's forwarded-tcpip opens, scripted with paramiko, reaching the
// tunnel manager's server-to-client rules: each open finds its rule (exact
// address, "localhost" in any case, the one rule on its port) or is
// refused (two rules on its port, none), an X11 open whose origin port
// does not fit 16 bits is refused, and open data that ends inside the
// address ends the connection with a protocol error.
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
#include "tests/ssh/ParamikoServer.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/TcpPeers.h"
#include "tests/ssh/client/managers/ManagerSession.h"

using namespace logintest;
using namespace SshClient;
using paramikopeer::Python;

namespace {

// The script's arguments: its host key, how many rules to expect, then the
// opens to make once they are in place.
class ForwardingServer : public paramikopeer::ParamikoServer {
 public:
  ForwardingServer(int rules, const std::vector<std::string>& opens) {
    if (!MakeDir({"/host"})) return;
    std::vector<std::string> args = {m_dir + "/host", std::to_string(rules)};
    args.insert(args.end(), opens.begin(), opens.end());
    Launch(KRO_SOURCE_DIR "/tests/ssh/client/managers/paramiko_forwarding_server.py", args);
  }
};

class Events : public Tunnel::Logger {
 public:
  void Log(const RefPtr<Tunnel::Log>& e) override {
    std::lock_guard<std::mutex> l(m_m);
    if (auto* r = dynamic_cast<Tunnel::S2COpenReceivedLog*>(e.Get())) m_received.push_back(r->m_destination.m_address.m_port);
    if (e->m_type == 11) ++m_ignored;
    m_texts += N(e->Describe().AsSeq()) + "\n";
  }
  std::mutex m_m;
  std::vector<uint32_t> m_received;  // the target port of each channel, in order
  int m_ignored = 0;
  std::string m_texts;  // every event rendered, addresses included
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
                              "10.0.0.2:6060", "other.example:5050", "x11:70000", "bad"});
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
          RefPtr<Tunnel::X11Settings> x11(new Tunnel::X11Settings);
          x11->x11Server.FromText(u"127.0.0.1", 0);
          x11->x11Server.m_port = sshdpeer::FreePort();
          x11->remoteCookie.assign(reinterpret_cast<const unsigned char*>("cookie"), 6);
          RefPtr<Tunnel::Result> x = manager->EnableX11(x11);
          WaitForSingleObject(x->GetEvent()->Get(), 20000);
          statuses.push_back(x->GetStatus());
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
  EXPECT_EQ(statuses, std::vector<uint8_t>(5, Tunnel::Done));
  const std::vector<std::string> expected = {
      "forward 127.0.0.1 9090",          "forward 0.0.0.0 8080",           "forward 10.0.0.1 6060",
      "forward 10.0.0.2 6060",           "opened 127.0.0.1 9090 echo-ok",  "opened LOCALHOST 9090 echo-ok",
      "opened gw.example 8080 echo-ok",  "refused gw.example 6060",        "opened 10.0.0.2 6060 echo-ok",
      "refused other.example 5050",      "refused x11 70000",              "disconnect 2"};
  EXPECT_EQ(server.Seen(), expected) << server.Log();
  std::lock_guard<std::mutex> l(events->m_m);
  EXPECT_EQ(events->m_received,
            (std::vector<uint32_t>{a.Port(), a.Port(), b.Port(), d.Port()}));
  EXPECT_EQ(events->m_ignored, 2);
  // The X11 open failed as a channel of its own.
  EXPECT_EQ(errors, "8/2 StrellTnlClientManager::X11Channel: error decoding origin port; ");
  // The bad open ended the connection: the server got our disconnect with
  // reason 2 (protocol error), the last line above.
}

}  // namespace
