// The FTP-to-SFTP bridge on a real SSH connection: a private OpenSSH sshd
// whose sftp subsystem is OpenSSH's sftp-server (SFTP version 3) or
// kro-host (version 6). The bridge manager runs on the logged-in
// connection; a client thread calls Listen and then runs real FTP clients
// against it: python3's ftplib and raw sockets (ftp_bridge_client.py),
// curl, lftp and tnftp. The server's folder is local, so every check can
// look at the files themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/BusyBeaver.h"
#include "platform/Wait.h"
#include "ssh/client/managers/ftpbridge/StrellFtpBridgeManager.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/client/managers/ManagerSession.h"
#include "tests/ssh/SshClientLogin.h"
#include "tests/ssh/SshdPeer.h"

using namespace logintest;
using namespace SshClient;

namespace {

uint8_t Wait(const RefPtr<FtpBridge::Result>& r) {
  if (WaitForSingleObject(r->GetEvent()->Get(), 30000) != WAIT_OBJECT_0) return 1;
  return r->GetState();
}

class Events : public mgrtest::EventRecorder<FtpBridge::Logger, FtpBridge::Log> {
 public:
  // The event codes in order, "12/reason" for a closed connection.
  std::string Codes() {
    return CodesWith([](FtpBridge::Log& e) -> std::string {
      auto* c = dynamic_cast<FtpBridge::FtpCtrlClosedLog*>(&e);
      return c ? "/" + std::to_string(c->m_closeReason) : "";
    });
  }
};

// The 40-byte password digest form for the bridge's settings.
datavect<unsigned char> Digest(const std::string& password) {
  FtpBridge::SettingsPassword p;
  std::vector<unsigned char> d = {0, 9, 8, 7, 6, 5, 4, 3};
  std::vector<unsigned char> salt(d);
  salt.insert(salt.end(), p.GetPepper(), p.GetPepper() + 16);
  unsigned char out[64];
  BusyBeaver(0).Run(salt.data(), 24, reinterpret_cast<const unsigned char*>(password.data()),
                    static_cast<uint32_t>(password.size()), out, {});
  d.insert(d.end(), out, out + 32);
  datavect<unsigned char> v;
  v.resize(d.size());
  memcpy(v.p_, d.data(), d.size());
  return v;
}

std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

RefPtr<FtpBridge::Settings> Loopback() {
  RefPtr<FtpBridge::Settings> s(new FtpBridge::Settings);
  s->m_listenAddress.FromText(u"127.0.0.1", 0);
  return s;
}

class FtpBridgeSshd : public mgrtest::SshdFixture {
 protected:
  // kind 0: OpenSSH's sftp-server, 1: kro-host.
  bool Start(int kind) {
    m_data = m_dir + "/data";
    mkdir(m_data.c_str(), 0700);
    m_kroHost = kind == 1;
    if (m_kroHost) {
      const std::string host = std::string(KRO_BINARY_DIR) + "/kro-host";
      return StartSshd("Subsystem sftp " + host + " --root " + m_data + " --log " + m_dir + "/host.log sftp\n");
    }
    return StartSshd("Subsystem sftp /usr/lib/openssh/sftp-server\n");
  }
  std::string SftpDir() const { return m_kroHost ? "/" : m_data; }

  // Logs in, adds the manager and runs the client on a thread of its own.
  void Run(const std::function<void(FtpBridge::Manager&)>& client) {
    LoginSetup s = Login();
    bool finished = false;
    s.afterLogin = [&](LoginSession& session) {
      finished = mgrtest::RunChannelManager<StrellFtpBridgeManager>(
          session, RefPtr<FtpBridge::Logger>(m_events.Get()), client, m_channelErrors, 900000);
    };
    const LoginOutcome o = RunLogin(s);
    ASSERT_TRUE(o.success) << o.Trace();
    ASSERT_TRUE(finished);
  }

  // Listens with the settings and runs the scenarios of the client script.
  void Scenarios(const std::vector<std::string>& names, const std::function<void(FtpBridge::Settings&)>& tune = {},
                 const std::string& host = "127.0.0.1") {
    Run([&](FtpBridge::Manager& m) {
      RefPtr<FtpBridge::Settings> s = Loopback();
      s->m_sftpStartDir = W(SftpDir());
      if (tune) tune(s.GetRef());
      RefPtr<FtpBridge::Result> r = m.Listen(RefPtrConst<FtpBridge::Settings>(s.Get()));
      ASSERT_EQ(Wait(r), 0) << N(r->GetErrorInfo().Describe().AsSeq());
      std::string cmd = "FTP_HOST=" + host + " python3 " + std::string(KRO_SOURCE_DIR) + "/tests/ssh/client/managers/ftp_bridge_client.py " +
                        std::to_string(r->GetListenPort()) + " " + m_data + " " + SftpDir() + " " +
                        (m_kroHost ? "6" : "3");
      for (const std::string& n : names) cmd += " " + n;
      const std::string out = m_dir + "/client.out";
      const int rc = std::system((cmd + " >" + out + " 2>&1").c_str());
      EXPECT_EQ(rc, 0) << sshdpeer::ReadFile(out) << "\nevents:\n" << m_events->Texts() << "errors: " << m_channelErrors;
    });
  }

  std::string m_data;
  bool m_kroHost = false;
  RefPtr<Events> m_events{new Events};
  std::string m_channelErrors;
};

const std::vector<std::string> kFtplib = {"login",   "lines",           "directories", "files",
                                          "ascii",   "listing",         "times_and_modes", "data_modes",
                                          "pasv_foreign", "abort_and_quit", "concurrent"};

TEST_F(FtpBridgeSshd, FtplibAgainstSftpServer) {
  if (!Start(0)) KRO_PEER_MISSING(m_sshd->Why());
  Scenarios(kFtplib);
  // Every connection was accepted and closed again; the two that sent too
  // long a line ended with the control connection's error instead.
  EXPECT_GT(m_events->Count(0), 10) << m_events->Codes();
  EXPECT_EQ(m_events->Count(0), m_events->Count(12) + 2) << m_events->Codes();
  size_t tooLong = 0;
  for (size_t at = 0; (at = m_channelErrors.find("FTP line received is too long", at)) != std::string::npos; ++at) ++tooLong;
  EXPECT_EQ(tooLong, 2u) << m_channelErrors;
  // The intruder on the passive port was refused.
  EXPECT_EQ(m_events->Count(14), 1) << m_events->Codes();
}

TEST_F(FtpBridgeSshd, FtplibAgainstKroHostAtVersionSix) {
  if (!Start(1)) KRO_PEER_MISSING(m_sshd->Why());
  Scenarios(kFtplib);
}

TEST_F(FtpBridgeSshd, ClientProgramsAgainstSftpServer) {
  if (!Start(0)) KRO_PEER_MISSING(m_sshd->Why());
  Scenarios({"curl", "lftp", "tnftp"});
}

TEST_F(FtpBridgeSshd, ClientProgramsAgainstKroHost) {
  if (!Start(1)) KRO_PEER_MISSING(m_sshd->Why());
  Scenarios({"curl", "lftp", "tnftp"});
}

// A scripted server run with "exec": links whose READLINK fails, short
// reads, a READ answered by status OK.
TEST_F(FtpBridgeSshd, ExecCommandAndScriptedServer) {
  if (!Start(0)) KRO_PEER_MISSING(m_sshd->Why());
  m_kroHost = true;  // the scripted server's root is "/"
  Scenarios({"scripted"}, [](FtpBridge::Settings& s) {
    s.m_sftpStartDir = basic_ncstring<WCHAR>();
    s.m_sftpCommand = W("python3 " + std::string(KRO_SOURCE_DIR) + "/tests/ssh/client/managers/ftp_bridge_sftp_server.py");
  });
}

TEST_F(FtpBridgeSshd, Ipv6ControlAndDataConnections) {
  if (!Start(0)) KRO_PEER_MISSING(m_sshd->Why());
  Scenarios({"ipv6"}, [](FtpBridge::Settings& s) { s.m_listenAddress.FromText(u"::1", 0); }, "::1");
}

TEST_F(FtpBridgeSshd, PasswordFailuresAreDelayedAndLimited) {
  if (!Start(0)) KRO_PEER_MISSING(m_sshd->Why());
  Scenarios({"password"}, [](FtpBridge::Settings& s) { s.m_ftpPasswordDigest = Digest("secret"); });
  EXPECT_EQ(m_events->Count(13), 5) << m_events->Codes();
}

TEST_F(FtpBridgeSshd, ManagerListenRules) {
  if (!Start(0)) KRO_PEER_MISSING(m_sshd->Why());
  Run([&](FtpBridge::Manager& m) {
    RefPtr<FtpBridge::Settings> s = Loopback();
    RefPtr<FtpBridge::Result> first = m.Listen(RefPtrConst<FtpBridge::Settings>(s.Get()));
    ASSERT_EQ(Wait(first), 0);
    const uint16_t port = first->GetListenPort();
    ASSERT_NE(port, 0);
    // The same settings, or the port the system chose, keep the socket.
    EXPECT_EQ(Wait(m.Listen(RefPtrConst<FtpBridge::Settings>(s.Get()))), 0);
    RefPtr<FtpBridge::Settings> same = Loopback();
    same->m_listenAddress.m_port = port;
    RefPtr<FtpBridge::Result> again = m.Listen(RefPtrConst<FtpBridge::Settings>(same.Get()));
    EXPECT_EQ(Wait(again), 0);
    EXPECT_EQ(again->GetListenPort(), port);
    // An address in use: state 4, and the old listener keeps working.
    ListeningSocket other(false);
    NetAddress loop;
    loop.FromText(u"127.0.0.1", 0);
    other.StartListening(loop, 0, 0);
    RefPtr<FtpBridge::Settings> busy = Loopback();
    busy->m_listenAddress.m_port = other.GetBindAddress().m_port;
    busy->m_listenExclusivity = 2;
    RefPtr<FtpBridge::Result> inUse = m.Listen(RefPtrConst<FtpBridge::Settings>(busy.Get()));
    EXPECT_EQ(Wait(inUse), 4) << N(inUse->GetErrorInfo().Describe().AsSeq());
    EXPECT_EQ(inUse->GetListenPort(), 0);
    other.Reset();
    const std::string greeting = Output("python3 -c \"import socket; s = socket.create_connection(('127.0.0.1', " +
                                        std::to_string(port) + ")); print(s.recv(64)[:4].decode())\"");
    EXPECT_EQ(greeting, "220 \n");
    // Refused settings.
    RefPtr<FtpBridge::Settings> open = Loopback();
    open->m_listenAddress.FromText(u"0.0.0.0", 0);
    EXPECT_EQ(Wait(m.Listen(RefPtrConst<FtpBridge::Settings>(open.Get()))), 2);
    open->m_ftpPasswordDigest = Digest("pw");
    RefPtr<FtpBridge::Result> guarded = m.Listen(RefPtrConst<FtpBridge::Settings>(open.Get()));
    EXPECT_EQ(Wait(guarded), 0) << N(guarded->GetErrorInfo().Describe().AsSeq());
    RefPtr<FtpBridge::Settings> zero = Loopback();
    zero->m_sftpBlockSize = 0;
    EXPECT_EQ(Wait(m.Listen(RefPtrConst<FtpBridge::Settings>(zero.Get()))), 2);
    RefPtr<FtpBridge::Settings> noAddress(new FtpBridge::Settings);
    noAddress->m_ftpPasswordDigest = Digest("pw");
    EXPECT_EQ(Wait(m.Listen(RefPtrConst<FtpBridge::Settings>(noAddress.Get()))), 2);
    // Stopping twice.
    RefPtr<FtpBridge::Result> stop = m.StopListening();
    EXPECT_EQ(Wait(stop), 0);
    EXPECT_EQ(stop->GetListenPort(), 0);
    EXPECT_EQ(Wait(m.StopListening()), 6);
  });
}

}  // namespace
