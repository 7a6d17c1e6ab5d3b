// Server-configured forwarding against a scripted paramiko server: requests
// before the invitation are refused with "Invitation not sent.", the
// invited server's srvside-c2s requests make local listeners (with and
// without a description; an address in use is refused with its reason),
// a connection to one reaches the server as a srvside-c2s channel, a
// settings change makes the listeners again, cancels remove them, and the
// server's srvside-s2c channels connect where the server says once the
// client has invited them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/Time.h"
#include "platform/Wait.h"
#include "sftp/SftpVendorDomain.h"
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/ParamikoServer.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/TcpPeers.h"
#include "tests/ssh/client/managers/ManagerSession.h"
#include "tests/ssh/client/managers/ProxyTestClient.h"

using namespace logintest;
using namespace SshClient;
using paramikopeer::Python;

namespace {

// Plays one scripted session and checks it from two sides: the lines the Python server reports,
// read through Seen(), and the events the tunnel manager logs. The test logs in and gives
// RunManager a client lambda that takes the session through a remote rule, C2S settings, a
// connection and S2C settings. Between these stages it waits for a server line, because the order
// of refusals, invitation and replies is itself checked. Once RunLogin has returned, the start of
// both records is compared in exact order and the later entries mostly by presence or count.
class SrvSideServer : public paramikopeer::ParamikoServer {
 public:
  SrvSideServer(uint16_t busy, uint16_t echo, uint16_t p1, uint16_t p2) {
    if (!MakeDir({"/host"})) return;
    Launch(KRO_SOURCE_DIR "/tests/ssh/client/managers/paramiko_srvside_server.py",
           {m_dir + "/host", N(SftpVendorDomain().AsSeq()), std::to_string(busy), std::to_string(echo),
            std::to_string(p1), std::to_string(p2)});
  }
  // Matches whole lines among those reported so far and does not wait, so it suits the checks made
  // after the session.
  bool Saw(const std::string& line) const {
    for (const std::string& s : Seen())
      if (s == line) return true;
    return false;
  }
  bool WaitFor(const std::string& line) const {
    return WaitUntil([&](const std::string& s) { return s == line; });
  }
  bool WaitForPrefix(const std::string& prefix) const {
    return WaitUntil([&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }
  template <class Match>
  bool WaitUntil(Match match) const {
    // Polls 600 times, 50 ms apart, so it gives up after about 30 seconds. Each pass rereads the
    // lines from the first one: a line that came before the call counts too, and a repeated line
    // cannot be told from its first appearance.
    for (int i = 0; i < 600; ++i) {
      for (const std::string& s : Seen())
        if (match(s)) return true;
      Sleep(50);
    }
    return false;
  }
};

struct SrvEvents : public Tunnel::Logger {
  void Log(const RefPtr<Tunnel::Log>& e) override {
    std::lock_guard<std::mutex> l(m);
    std::string line = std::to_string(e->m_type);
    // These casts do not exclude each other. A failed add matches this one and the next, which is
    // why its reason stands before the address in the expected lines.
    if (auto* a = dynamic_cast<Tunnel::SrvSideC2SAddFailedLog*>(e.Get())) line += " reason " + std::to_string(a->m_errorCode);
    if (auto* s = dynamic_cast<Tunnel::SrvSideC2SLog*>(e.Get()))
      line += " " + N(s->m_listeningAddress.ToTextWithPort().AsSeq()) + " '" + N(s->m_ruleDescription.AsSeq()) + "'";
    if (auto* s = dynamic_cast<Tunnel::S2CLog*>(e.Get()))
      line += " kind " + std::to_string(s->m_kind) + " '" + N(s->m_ruleDescription.AsSeq()) + "'";
    lines.push_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(m);
    return lines;
  }
  std::mutex m;
  std::vector<std::string> lines;
};

uint8_t Wait(const RefPtr<Tunnel::Result>& r) {
  if (WaitForSingleObject(r->GetEvent()->Get(), 30000) != WAIT_OBJECT_0) return 1;
  return r->GetStatus();
}

}  // namespace

TEST(TnlSrvSideParamiko, ServerConfiguredRules) {
  // The interpreter's path is tested first, so the import is tried only with a program that can
  // run.
  if (access(Python().c_str(), X_OK) != 0 || std::system((Python() + " -c 'import paramiko' 2>/dev/null").c_str()) != 0)
    KRO_PEER_MISSING("python3 with paramiko is missing");
  tcppeers::EchoServer echo;  // also the address in use
  ASSERT_TRUE(echo.Ok());
  const uint16_t p1 = sshdpeer::FreePort(), p2 = sshdpeer::FreePort();
  // The echo server's port goes in twice: as the address a rule cannot listen on, since it is
  // already held, and as the target for the server's own channels.
  SrvSideServer server(echo.Port(), echo.Port(), p1, p2);
  ASSERT_GT(server.Port(), 0) << server.Log();

  RefPtr<PwdAuth> password(new PwdAuth);
  password->SetPassword(SeqPtr<WCHAR>(u"pw1"));
  LoginSetup s;
  s.port = server.Port();
  s.pinnedBlob = server.HostKeyBlob();
  s.hostKeyAlg = "ssh-ed25519";
  s.settings = LoginSettings("kro", {RefPtr<Auth>(password.Get())});
  s.connection = true;
  RefPtr<SrvEvents> events(new SrvEvents);
  std::string errors;
  s.afterLogin = [&](LoginSession& session) {
    auto* m = new StrellTnlClientManager(RefPtr<ActivityTracker>(), false, 0);
    RefPtr<Tunnel::Manager> manager = m->GetManager();
    // Set before the manager runs, so the refusals that precede the invitation are recorded as
    // well.
    manager->SetLogger(RefPtr<Tunnel::Logger>(events.Get()));
    mgrtest::RunManager(
        session, m, &m->m_trigger, mgrtest::TunnelLinks(session, m),
        [&] {
          WaitForSingleObject(manager->GetEvent()->Get(), 10000);
          // A remote rule tells the script that the manager listens.
          RefPtr<Tunnel::S2CRule> ready(new Tunnel::S2CRule);
          ready->listenAddress.FromText(u"127.0.0.1", 0);
          ready->target.m_address.FromText(u"127.0.0.1", 0);
          ready->target.m_address.m_port = echo.Port();
          // A failed ASSERT in here leaves only this lambda; the checks after RunLogin still run.
          ASSERT_EQ(Wait(manager->AddS2CRule(ready)), Tunnel::Done);
          // This is the last of the three early refusals. Setting C2S settings sooner could send
          // the invitation before the server has tried them all.
          ASSERT_TRUE(server.WaitFor("s2c early refused")) << server.Log();

          RefPtr<Tunnel::C2SSettings> c2s(new Tunnel::C2SSettings);
          EXPECT_EQ(Wait(manager->SetC2SSettings(c2s)), Tunnel::Done);
          // The same settings a second time must not invite again; the count of "invite c2s" lines
          // at the end has to be 1.
          EXPECT_EQ(Wait(manager->SetC2SSettings(c2s)), Tunnel::Done);
          // The busy rule is the last of the three added, so after its reply both good rules exist
          // and the settings change has something to remake. Only the prefix is matched because
          // the reason follows it.
          ASSERT_TRUE(server.WaitForPrefix("reply busy")) << server.Log();
          // Other listener settings: the rules are made again (before any
          // connection, whose sockets would hold the port).
          RefPtr<Tunnel::C2SSettings> exclusive(new Tunnel::C2SSettings);
          exclusive->listenExclusivity = 3;
          EXPECT_EQ(Wait(manager->SetC2SSettings(exclusive)), Tunnel::Done);
          // Exactly one srvside-c2s channel is expected below, so a probe that connected to the
          // listener would spoil the count.
          EXPECT_TRUE(tcppeers::WaitListeningQuietly(p1, 60000));
          EXPECT_TRUE(tcppeers::WaitListeningQuietly(p2, 60000));

          // A connection to the first listener reaches the server.
          const int fd = posixpeer::ConnectLoopback(p1);
          ASSERT_GE(fd, 0);
          posixpeer::WriteAll(fd, "ping");
          EXPECT_EQ(proxytest::ReadFor(fd, 4, 20000), "ping");
          posixpeer::Close(fd);
          ASSERT_TRUE(server.WaitFor("c2s channel got ping")) << server.Log();

          RefPtr<Tunnel::S2CSettings> s2c(new Tunnel::S2CSettings);
          EXPECT_EQ(Wait(manager->SetS2CSettings(s2c)), Tunnel::Done);
          ASSERT_TRUE(server.WaitFor("done")) << server.Log();
          // Checked while the session is still up: the server cancelled only the rule on p1, so p2
          // must still listen.
          EXPECT_FALSE(tcppeers::WaitListeningQuietly(p1, 200));
          EXPECT_TRUE(tcppeers::WaitListeningQuietly(p2, 200));
        },
        errors, 120000);
  };
  const LoginOutcome o = RunLogin(s);
  ASSERT_TRUE(o.success) << o.Trace();
  EXPECT_EQ(errors, "");
  const std::vector<std::string> seen = server.Seen();
  const std::vector<std::string> expected = {
      "reply early fail Invitation not sent.",
      "reply early-cancel fail Invitation not sent.",
      "s2c early refused",
      "invite c2s 01",
      "reply add ok",
      "reply add-plain ok",
  };
  // The slice below takes six elements, which would be undefined on a shorter list.
  ASSERT_GE(seen.size(), expected.size()) << server.Log();
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6), expected) << server.Log();
  bool busyRefused = false;
  // The refusal has to carry the system's reason: 10048 is the Winsock code for an address in use.
  for (const std::string& l : seen) busyRefused |= l.rfind("reply busy fail ", 0) == 0 && l.find("10048") != std::string::npos;
  EXPECT_TRUE(busyRefused) << server.Log();
  int channels = 0;
  // Adds 1 for each line equal to the channel's name; the "ping" connection is the only one
  // expected.
  for (const std::string& l : seen) channels += l == "channel " + N(SftpVendorExtensionName(u"srvside-c2s").AsSeq());
  EXPECT_EQ(channels, 1) << server.Log();
  EXPECT_TRUE(server.Saw("invite s2c 01")) << server.Log();
  EXPECT_TRUE(server.Saw("reply cancel ok")) << server.Log();
  EXPECT_TRUE(server.Saw("reply cancel-again fail Rule not found.")) << server.Log();
  EXPECT_TRUE(server.Saw("s2c echo-ok")) << server.Log();
  int invitesC2S = 0;
  for (const std::string& l : seen) invitesC2S += l.rfind("invite c2s", 0) == 0;
  EXPECT_EQ(invitesC2S, 1);

  const std::string a1 = "127.0.0.1:" + std::to_string(p1), a2 = "127.0.0.1:" + std::to_string(p2);
  const std::string busy = "127.0.0.1:" + std::to_string(echo.Port());
  // The early rule names the same address as the later web rule, so its refusal must not leave the
  // port taken.
  const std::vector<std::string> expectedEvents = {
      "32 reason 100 " + a1 + " 'early rule'",
      "11 kind 10 ''",  // the srvside-s2c open before the invitation
      "31 " + a1 + " 'web rule'",
      "31 " + a2 + " ''",
      "32 reason 4 " + busy + " 'busy rule'",
  };
  const std::vector<std::string> lines = events->Lines();
  std::vector<std::string> srv;
  // Keeps the events whose code starts with 3 and has text after it, and the refused channel opens
  // (11). The successful open, "14 kind 10", is not kept here and is looked for in the full list
  // below.
  for (const std::string& l : lines)
    if ((l.rfind("3", 0) == 0 && l.size() > 2) || l.rfind("11 ", 0) == 0) srv.push_back(l);
  // Five events up to the busy refusal and five after it; both slices rely on this count.
  ASSERT_GE(srv.size(), 10u) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::vector<std::string>(srv.begin(), srv.begin() + 5), expectedEvents) << ::testing::PrintToString(lines);
  // The settings change: each rule cancelled and added again, in order;
  // then the server's cancel.
  const std::vector<std::string> again = {"33 " + a1 + " 'web rule'", "31 " + a1 + " 'web rule'", "33 " + a2 + " ''",
                                          "31 " + a2 + " ''", "33 " + a1 + " 'web rule'"};
  EXPECT_EQ(std::vector<std::string>(srv.begin() + 5, srv.begin() + 10), again) << ::testing::PrintToString(lines);
  bool s2cOpened = false;
  for (const std::string& l : lines) s2cOpened |= l == "14 kind 10 's2c rule'";
  EXPECT_TRUE(s2cOpened) << ::testing::PrintToString(lines);
}
