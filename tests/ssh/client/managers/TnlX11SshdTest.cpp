// X11 forwarding through a real sshd (X11Forwarding yes) to an Xvfb server
// that listens on TCP and wants its own cookie: a session channel sends
// "x11-req" with the cookie the remote X clients get, runs xdpyinfo on the
// server side, and xdpyinfo describes the Xvfb display. With another
// cookie expected the X client is refused with the X server's own kind of
// reply, and a listener in the X server's place sees no byte of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "tests/net/PosixPeer.h"
#include "tests/ssh/TcpPeers.h"
#include "tests/ssh/client/managers/ProxyTestClient.h"
#include "tests/ssh/client/managers/SessionCommand.h"
#include "tests/ssh/client/managers/TnlSession.h"

using namespace tnltest;

namespace {

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

datavect<unsigned char> Vec(const std::string& s) {
  datavect<unsigned char> v;
  v.assign(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return v;
}

// "x11-req": several connections, the cookie's protocol and hex text,
// screen 0.
sessioncmd::ChannelRequest X11Request(const std::string& cookie) {
  return {"x11-req", std::string(1, '\0') + sessioncmd::SshString("MIT-MAGIC-COOKIE-1") +
                         sessioncmd::SshString(Hex(cookie)) + std::string(4, '\0')};
}

// Xvfb on a free display, listening on TCP, with a cookie of its own.
struct Xvfb {
  int pid = -1;
  int display = -1;
  std::string cookie = RandomBytes(16, 11);
  bool started = false;
  explicit Xvfb(const std::string& dir) {
    for (int d = 40 + getpid() % 40; d < 140 && display < 0; ++d)
      if (access(("/tmp/.X" + std::to_string(d) + "-lock").c_str(), F_OK) != 0 &&
          !posixpeer::WaitListening(static_cast<uint16_t>(6000 + d), 1, "0.0.0.0") &&
          !posixpeer::WaitListening(static_cast<uint16_t>(6000 + d), 1))
        display = d;
    if (display < 0) return;
    const std::string auth = dir + "/xvfb.auth", dpy = ":" + std::to_string(display);
    if (proxytest::Run("xauth -f " + auth + " add " + dpy + " . " + Hex(cookie) + " 2>&1") != 0) return;
    const std::string log = dir + "/xvfb.log";
    const std::string cmd = "exec Xvfb " + dpy + " -listen tcp -auth " + auth + " -screen 0 640x480x24 2>" + log;
    const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    pid = posixpeer::Spawn(argv);
    // Xvfb listens on every address.
    started = posixpeer::WaitListening(Port(), 60000, "0.0.0.0");
    if (!started) proxytest::Run("cat " + log + " >&2");
  }
  ~Xvfb() { posixpeer::Kill(pid); }
  uint16_t Port() const { return static_cast<uint16_t>(6000 + display); }
};

RefPtr<Tunnel::X11Settings> X11At(uint16_t port, const std::string& remote, const std::string& local) {
  RefPtr<Tunnel::X11Settings> s(new Tunnel::X11Settings);
  s->x11Server = Loopback(port);
  s->remoteCookie = Vec(remote);
  s->localCookie = Vec(local);
  return s;
}

bool WaitDone(const sessioncmd::Outcome& o, int ms) {
  for (int i = 0; i < ms / 20 && !o.done; ++i) usleep(20000);
  return o.done;
}

class TnlX11Sshd : public TnlSshd {
 protected:
  bool StartX11Sshd() {
    if (!posixpeer::HaveProgram("xauth") || !posixpeer::HaveProgram("xdpyinfo") || !posixpeer::HaveProgram("Xvfb"))
      return false;
    // The server side's cookie goes to a file of the test's own, not the
    // user's ~/.Xauthority.
    return StartSshd("X11Forwarding yes\nX11UseLocalhost yes\nXAuthLocation /usr/bin/xauth\nSetEnv XAUTHORITY=" +
                     m_dir + "/remote.auth SHLVL=1\n");
  }
};

}  // namespace

TEST_F(TnlX11Sshd, XdpyinfoDescribesTheLocalDisplay) {
  Xvfb x(m_dir);
  if (!x.started) KRO_PEER_MISSING("Xvfb did not start on TCP");
  if (!StartX11Sshd()) KRO_PEER_MISSING("sshd, xauth or xdpyinfo missing");
  const std::string remote = RandomBytes(16, 12);
  auto o = std::make_shared<sessioncmd::Outcome>();
  Run(
      [&](Tunnel::Manager& m) {
        ASSERT_EQ(Wait(m.EnableX11(X11At(x.Port(), remote, x.cookie))), Tunnel::Done);
        o->go = true;
        ASSERT_TRUE(WaitDone(*o, 60000));
      },
      [&](LoginSession& s) { sessioncmd::Start(s, {X11Request(remote)}, "xdpyinfo", o); });
  EXPECT_EQ(o->replies, std::vector<bool>{true});
  EXPECT_EQ(o->exitStatus, 0) << o->err;
  EXPECT_NE(o->out.find("name of display:"), std::string::npos) << o->out.substr(0, 300);
  EXPECT_NE(o->out.find("640x480 pixels"), std::string::npos) << o->out.substr(0, 300);
  EXPECT_EQ(m_errors, "");
  EXPECT_GE(m_events->Count(21), 1) << m_events->Texts();
  EXPECT_GE(m_events->Count(23), 1) << m_events->Texts();
  EXPECT_EQ(m_events->Count(24), 0) << m_events->Texts();
}

TEST_F(TnlX11Sshd, WrongCookieNeverReachesTheXServer) {
  if (!StartX11Sshd()) KRO_PEER_MISSING("sshd, xauth, xdpyinfo or Xvfb missing");
  // A listener in the X server's place keeps what reaches it.
  uint16_t port = 0;
  const int listenFd = tcppeers::ListenLoopback(&port);
  ASSERT_GE(listenFd, 0);
  std::atomic<int> accepted{0};
  std::atomic<size_t> bytes{0};
  std::thread capture([&] {
    const int fd = proxytest::AcceptWithin(listenFd, 90000);
    if (fd < 0) return;
    ++accepted;
    bytes += posixpeer::ReadAll(fd).size();
    tcppeers::Close(fd);
  });
  const std::string sent = RandomBytes(16, 13);
  auto o = std::make_shared<sessioncmd::Outcome>();
  Run(
      [&](Tunnel::Manager& m) {
        // No cookie to check: refused, any X client would pass.
        RefPtr<Tunnel::Result> open = m.EnableX11(X11At(port, "", "local"));
        EXPECT_EQ(Wait(open), Tunnel::Failed);
        EXPECT_EQ(Wait(m.DisableX11()), Tunnel::NotEnabled);
        // Expecting another cookie than the one the X client shows.
        std::string other = sent;
        other[15] = static_cast<char>(other[15] ^ 1);
        ASSERT_EQ(Wait(m.EnableX11(X11At(port, other, "local"))), Tunnel::Done);
        o->go = true;
        ASSERT_TRUE(WaitDone(*o, 60000));
        EXPECT_EQ(Wait(m.DisableX11()), Tunnel::Done);
        EXPECT_EQ(Wait(m.DisableX11()), Tunnel::NotEnabled);
      },
      [&](LoginSession& s) { sessioncmd::Start(s, {X11Request(sent)}, "xdpyinfo", o); });
  capture.join();
  tcppeers::Close(listenFd);
  EXPECT_NE(o->exitStatus, 0);
  EXPECT_NE(o->err.find("Incorrect authorization cookie."), std::string::npos) << o->err;
  EXPECT_GE(accepted.load(), 1);
  EXPECT_EQ(bytes.load(), 0u);
  EXPECT_GE(m_events->Count(24), 1) << m_events->Texts();
  EXPECT_EQ(m_errors, "");
}
