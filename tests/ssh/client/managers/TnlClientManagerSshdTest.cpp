// The tunnel manager on a connection to a real OpenSSH sshd, driven from a
// client thread: client-to-server rules carrying data to a socat echo
// server, server-to-client rules that sshd listens for, the jump-proxy
// open through a pair of pipes, and what sshd's forwarding settings make
// of each.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/File.h"
#include "platform/Pipe.h"
#include "platform/Wait.h"
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/TcpPeers.h"
#include "tests/ssh/client/managers/ManagerSession.h"
#include "tests/ssh/client/managers/TnlSession.h"

using namespace logintest;
using namespace SshClient;
using namespace tnltest;

namespace {

// Cancelling finds a rule by its listen address, so the port here must be the one the rule really
// listens on.
RefPtr<Tunnel::RuleRef> Ref(uint32_t port) {
  RefPtr<Tunnel::RuleRef> r(new Tunnel::RuleRef);
  r->listenAddress = Loopback(port);
  return r;
}

// A listen port of 0 lets the system choose; the result's value then carries the chosen port.
RefPtr<Tunnel::C2SRule> C2S(uint32_t listenPort, uint32_t targetPort) {
  RefPtr<Tunnel::C2SRule> r(new Tunnel::C2SRule);
  r->listenAddress = Loopback(listenPort);
  r->target = Endpoint(targetPort);
  return r;
}

// Here the listen address is on the server's side, and the target is reached from the client's
// side.
RefPtr<Tunnel::S2CRule> S2C(uint32_t listenPort, uint32_t targetPort) {
  RefPtr<Tunnel::S2CRule> r(new Tunnel::S2CRule);
  r->listenAddress = Loopback(listenPort);
  r->target = Endpoint(targetPort);
  return r;
}

// socat echoing every connection on a loopback port.
class SocatEcho {
 public:
  bool Start() {
    m_port = sshdpeer::FreePort();
    m_pid = fork();
    if (m_pid == 0) {
      // The fork option gives each connection its own child, so the listener stays after the first
      // one ends; PIPE hands back what was written to it.
      const std::string listen = "TCP-LISTEN:" + std::to_string(m_port) + ",bind=127.0.0.1,reuseaddr,fork";
      // Blocks of at most 4096 bytes: a larger write into its full pipe
      // would block socat while the pipe waits for socat to read it.
      execlp("socat", "socat", "-b4096", listen.c_str(), "PIPE", (char*)nullptr);
      // Reached only when exec fails. Returning instead would leave a second copy of the test
      // program running the tests.
      _exit(127);
    }
    // The fork returns before socat has bound its port, so the port is polled for up to a minute.
    return m_pid > 0 && sshdpeer::WaitListening(m_port, 60000);
  }
  // Does nothing when Start was not called or its fork failed: the pid is then -1, which kill
  // would take as every process. The wait reaps the child, so no zombie is left.
  ~SocatEcho() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  uint16_t Port() const { return m_port; }

 private:
  uint16_t m_port = 0;
  pid_t m_pid = -1;
};


TEST_F(TnlSshd, ClientToServerRules) {
  SocatEcho echo;
  // Looked up before Start, which would otherwise wait for a port that a child without socat never
  // opens.
  if (std::system("command -v socat >/dev/null") != 0) KRO_PEER_MISSING("socat is missing");
  ASSERT_TRUE(echo.Start());
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd->Why());
  Run([&](Tunnel::Manager& m) {
    RefPtr<Tunnel::Result> add = m.AddC2SRule(C2S(0, echo.Port()));
    ASSERT_EQ(Wait(add), Tunnel::Done) << N(add->GetErrorInfo().Describe().AsSeq());
    const uint16_t port = add->GetValue();
    ASSERT_NE(port, 0);
    // 100 << 20 is 104857600 bytes, the figure the closed event must show for both directions
    // below. Digests are compared, so the data itself need not be kept.
    const tcppeers::Exchange x = tcppeers::TalkTo(port, 100ull << 20, 0x7e57);
    EXPECT_EQ(x.error, "");
    EXPECT_EQ(x.sent, 100ull << 20);
    EXPECT_EQ(x.received, 100ull << 20);
    EXPECT_EQ(x.receivedSha, x.sentSha);

    // socat holds its port: that address is in use.
    RefPtr<Tunnel::Result> busy = m.AddC2SRule(C2S(echo.Port(), echo.Port()));
    EXPECT_EQ(Wait(busy), Tunnel::AddressUnavailable);
    EXPECT_EQ(busy->GetErrorInfo().GetKind(), ErrorInfo::Kind::SystemError);

    // A rule made with port 0 goes by the port it got.
    EXPECT_EQ(Wait(m.CancelC2SRule(Ref(0))), Tunnel::RuleNotFound);
    EXPECT_EQ(Wait(m.CancelC2SRule(Ref(port))), Tunnel::Done);
    // Checked at once, without polling: when the cancel reports Done, the local listener must
    // already be gone.
    EXPECT_FALSE(Listening(port));
    EXPECT_EQ(Wait(m.CancelC2SRule(Ref(port))), Tunnel::RuleNotFound);
  });
  EXPECT_EQ(m_events->Count(1), 1) << m_events->Texts();
  EXPECT_EQ(m_events->Count(3), 1) << m_events->Texts();
  // The closed event counts the bytes each way.
  EXPECT_EQ(m_events->Count(4), 1) << m_events->Texts();
  EXPECT_NE(m_events->Texts().find("Bytes sent: 104857600, received: 104857600"), std::string::npos)
      << m_events->Texts();
  EXPECT_EQ(m_errors, "");
}

TEST_F(TnlSshd, ServerToClientRules) {
  SocatEcho echo;
  if (std::system("command -v socat >/dev/null") != 0) KRO_PEER_MISSING("socat is missing");
  ASSERT_TRUE(echo.Start());
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd->Why());
  Run([&](Tunnel::Manager& m) {
    RefPtr<Tunnel::Result> add = m.AddS2CRule(S2C(0, echo.Port()));
    ASSERT_EQ(Wait(add), Tunnel::Done);
    // The listener is sshd's, so the port it chose for 0 comes back in its reply to the forwarding
    // request.
    const uint16_t port = add->GetValue();
    ASSERT_NE(port, 0);
    const tcppeers::Exchange x = tcppeers::TalkTo(port, 4ull << 20, 0x5c2);
    EXPECT_EQ(x.error, "");
    EXPECT_EQ(x.received, 4ull << 20);
    EXPECT_EQ(x.receivedSha, x.sentSha);
    EXPECT_EQ(Wait(m.CancelS2CRule(Ref(port))), Tunnel::Done);
    // sshd stops listening once it has the cancel (no reply is asked).
    bool stopped = false;
    // Up to 1200 rounds of 50 ms, one minute. The assignment inside the condition ends the loop
    // before another sleep once the port is closed.
    for (int i = 0; i < 1200 && !(stopped = !Listening(port)); ++i) Sleep(50);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(Wait(m.CancelS2CRule(Ref(port))), Tunnel::RuleNotFound);
  });
  EXPECT_EQ(m_events->Count(12), 1) << m_events->Texts();
  EXPECT_EQ(m_events->Count(14), 1) << m_events->Texts();
  EXPECT_EQ(m_errors, "");
}

TEST_F(TnlSshd, ServerRefusesRemoteForwarding) {
  // The value "local" permits client-to-server forwarding only, so sshd turns down the listen
  // request and target port 9 is never dialled. The refusal must show up as the rule's result and
  // not as a session error.
  if (!StartSshd("AllowTcpForwarding local\n")) KRO_PEER_MISSING(m_sshd->Why());
  Run([&](Tunnel::Manager& m) { EXPECT_EQ(Wait(m.AddS2CRule(S2C(0, 9))), Tunnel::Refused); });
  EXPECT_EQ(m_errors, "");
}

// The jump-proxy road: a pair of pipes carried to the echo server and back.
TEST_F(TnlSshd, OpenC2SThroughPipes) {
  SocatEcho echo;
  if (std::system("command -v socat >/dev/null") != 0) KRO_PEER_MISSING("socat is missing");
  ASSERT_TRUE(echo.Start());
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd->Why());
  // The names are from the tunnel's side: it reads from the first pipe and writes to the second.
  // The test keeps toTunnelWrite and fromTunnelRead and closes only those two itself.
  HANDLE toTunnelRead, toTunnelWrite, fromTunnelRead, fromTunnelWrite;
  ASSERT_TRUE(CreatePipe(&toTunnelRead, &toTunnelWrite, nullptr, 0));
  ASSERT_TRUE(CreatePipe(&fromTunnelRead, &fromTunnelWrite, nullptr, 0));
  std::string sent(1 << 20, '\0'), received;
  // The bytes run 0, 16, 32, 49 and so on, and repeat only after 2048, so blocks that are shifted
  // or swapped within that span show up in the comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131) >> 3);
  Run([&](Tunnel::Manager& m) {
    RefPtr<Tunnel::C2SOpen> open(new Tunnel::C2SOpen);
    open->m_readHandle = QtHandle::Create(toTunnelRead);
    open->m_writeHandle = QtHandle::Create(fromTunnelWrite);
    open->target = Endpoint(echo.Port());
    RefPtr<Tunnel::Result> r = m.OpenC2S(open);
    // Drops the test's own reference, so that this variable is not what keeps the request and its
    // pipe handles alive while the tunnel runs.
    open.Reset();
    ASSERT_EQ(Wait(r), Tunnel::Done) << N(r->GetErrorInfo().Describe().AsSeq());
    // Writing needs its own thread: a megabyte does not fit into the pipes, and with nobody
    // reading the echo both directions would fill up and stall.
    std::thread writer([&] {
      DWORD n = 0;
      for (size_t at = 0; at < sent.size(); at += n)
        if (!WriteFile(toTunnelWrite, sent.data() + at, static_cast<DWORD>(sent.size() - at), &n, nullptr)) break;
      CloseHandle(toTunnelWrite);
    });
    char buf[65536];
    DWORD n = 0;
    // Stops at the expected size and does not wait for an end of file. A failed or empty read ends
    // the loop early, and the size check below then reports the shortfall.
    while (received.size() < sent.size() && ReadFile(fromTunnelRead, buf, sizeof buf, &n, nullptr) && n > 0)
      received.append(buf, n);
    writer.join();
  });
  CloseHandle(fromTunnelRead);
  EXPECT_EQ(received.size(), sent.size());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of a megabyte each.
  EXPECT_TRUE(received == sent);
  EXPECT_EQ(m_events->Count(3), 1) << m_events->Texts();
  EXPECT_EQ(m_errors, "");
}

// A host-name target goes to the server as the name, or, resolved here
// first, as the address.
TEST_F(TnlSshd, OpenC2SResolvesLocallyWhenAsked) {
  SocatEcho echo;
  if (std::system("command -v socat >/dev/null") != 0) KRO_PEER_MISSING("socat is missing");
  ASSERT_TRUE(echo.Start());
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd->Why());
  std::vector<HANDLE> ends;
  Run([&](Tunnel::Manager& m) {
    // The order counts: the name goes first and the address second, which the positions in sshd's
    // log are checked against at the end.
    for (bool resolve : {false, true}) {
      HANDLE r1, w1, r2, w2;
      ASSERT_TRUE(CreatePipe(&r1, &w1, nullptr, 0));
      ASSERT_TRUE(CreatePipe(&r2, &w2, nullptr, 0));
      // Our ends stay open until both opens are done, as closing them ends the tunnels.
      ends.push_back(w1);
      ends.push_back(r2);
      RefPtr<Tunnel::C2SOpen> open(new Tunnel::C2SOpen);
      open->m_readHandle = QtHandle::Create(r1);
      open->m_writeHandle = QtHandle::Create(w2);
      open->target.m_address.FromText(u"localhost", 0);
      open->target.m_address.m_port = echo.Port();
      open->resolveLocally = resolve;
      EXPECT_EQ(Wait(m.OpenC2S(open)), Tunnel::Done) << resolve;
    }
    // Our ends closed: the tunnels end.
    for (HANDLE h : ends) CloseHandle(h);
  });
  const std::string log = m_sshd->Log();
  const std::string port = " port " + std::to_string(echo.Port());
  const size_t byName = log.find("target localhost" + port);
  const size_t byAddress = log.find("target 127.0.0.1" + port);
  EXPECT_NE(byName, std::string::npos) << log;
  EXPECT_NE(byAddress, std::string::npos) << log;
  // Both lines come from one log, so their order ties each form to its setting: the name to false,
  // the address to true.
  EXPECT_LT(byName, byAddress);
}

// PermitOpen none forbids every client-to-server target, so sshd refuses the channel without
// trying port 9.
TEST_F(TnlSshd, OpenC2SRefusedByPermitOpen) {
  if (!StartSshd("PermitOpen none\n")) KRO_PEER_MISSING(m_sshd->Why());
  HANDLE r1, w1, r2, w2;
  ASSERT_TRUE(CreatePipe(&r1, &w1, nullptr, 0));
  ASSERT_TRUE(CreatePipe(&r2, &w2, nullptr, 0));
  Run([&](Tunnel::Manager& m) {
    RefPtr<Tunnel::C2SOpen> open(new Tunnel::C2SOpen);
    open->m_readHandle = QtHandle::Create(r1);
    open->m_writeHandle = QtHandle::Create(w2);
    open->target = Endpoint(9);
    RefPtr<Tunnel::Result> r = m.OpenC2S(open);
    EXPECT_EQ(Wait(r), Tunnel::OpenFailed);
    // An ASSERT, because the next line reads the channel failure, which belongs to this kind of
    // error only.
    ASSERT_EQ(r->GetErrorInfo().GetKind(), ErrorInfo::Kind::ChannelOpenFailure);
    // Reason 1 is "administratively prohibited" in the SSH connection protocol, as opposed to 2, a
    // failed connect.
    EXPECT_EQ(static_cast<uint32_t>(r->GetErrorInfo().GetChannelOpenFailure()->m_reason), 1u);
  });
  CloseHandle(w1);
  CloseHandle(r2);
  EXPECT_EQ(m_events->Count(1), 1) << m_events->Texts();
  EXPECT_EQ(m_events->Count(2), 1) << m_events->Texts();
  // The successful opens in the tests above log event 3 once each; a refused one must not log it.
  EXPECT_EQ(m_events->Count(3), 0) << m_events->Texts();
}

}  // namespace
