// Terminal sessions against a real OpenSSH sshd on 127.0.0.1, shown by the
// stand-in terminal program (TermStandInMain.cpp, started as "revozuz"
// beside the test program). A client thread drives the manager through its
// Manager; the stand-in sends its scripted input through the session and
// records what reaches it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ProcessStart.h"
#include "platform/Wait.h"
#include "ssh/client/managers/term/StrellTermClientManager.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/client/managers/ManagerSession.h"

using namespace logintest;
using namespace SshClient;

namespace {

std::string U8(const ncwstring& s) { return N(s.AsSeq()); }

class Events : public mgrtest::EventRecorder<Terminal::Logger, Terminal::Log> {
 public:
  // "code" per event, "20/reason" for a close, "9:name" and "10:name" for
  // environment requests, "18=code" and "19=signal".
  std::string Codes() {
    return CodesWith([](Terminal::Log& e) {
      std::string s;
      if (auto* c = dynamic_cast<Terminal::ChannelClosedLog*>(&e)) {
        s += "/" + std::to_string(c->m_reason);
        if (c->m_reason == 9 && !c->m_error.IsEmpty()) s += "(" + N(c->m_error.Describe().AsSeq()) + ")";
      }
      if (auto* v = dynamic_cast<Terminal::EnvRequestLog*>(&e))
        s += ":" + std::to_string(v->m_index) + U8(v->m_name) + "=" + U8(v->m_value);
      if (auto* x = dynamic_cast<Terminal::ExitStatusReceivedLog*>(&e)) s += "=" + std::to_string(x->m_exitCode);
      if (auto* x = dynamic_cast<Terminal::ExitSignalReceivedLog*>(&e)) s += "=" + U8(x->m_signal);
      return s;
    });
  }
};

// Keeps what the program stores; answers with the last.
class Store : public TerminalConfigStore {
 public:
  RefPtr<QtBytes> Get() override { return m_content; }
  void Set(const RefPtr<QtBytes>& content) override {
    m_content = content;
    ++m_sets;
  }
  RefPtr<QtBytes> m_content;
  int m_sets = 0;
};

uint8_t Wait(const RefPtr<Terminal::Result>& r) {
  if (WaitForSingleObject(r->GetEvent()->Get(), 30000) != WAIT_OBJECT_0) return 1;
  return r->GetStatus();
}

// Waits until the file holds the text (or 20 s pass).
bool WaitFor(const std::string& file, const std::string& text) {
  for (int i = 0; i < 400; ++i) {
    if (sshdpeer::ReadFile(file).find(text) != std::string::npos) return true;
    usleep(50000);
  }
  return false;
}

RefPtr<Terminal::Settings> Xterm() {
  RefPtr<Terminal::Settings> s(new Terminal::Settings);
  s->m_protocol = u"xterm-256color";
  s->m_codePage = 65001;
  s->m_bufWidth = 97;
  s->m_bufHeight = 500;
  s->m_wndWidth = 90;
  s->m_wndHeight = 31;
  return s;
}

class TermSshd : public mgrtest::SshdFixture {
 protected:
  void SetUp() override {
    SshdFixture::SetUp();
    m_log = m_dir + "/term.log";
    m_out = m_dir + "/term.out";
    for (const char* v : {"KRO_TERM_INPUT", "KRO_TERM_SEND_EOF", "KRO_TERM_REQUEST", "KRO_TERM_MESSAGE", "KRO_TERM_CONFIG",
                          "KRO_TERM_STDOUT_LOG", "KRO_TERM_SINK", "KRO_TERM_SEND_BYTES"})
      unsetenv(v);
    setenv("KRO_TERM_LOG", m_log.c_str(), 1);
    setenv("KRO_TERM_OUT", m_out.c_str(), 1);
  }
  // Logs in, adds the manager and runs the client on a thread of its own.
  void Run(const std::function<void(Terminal::Manager&)>& client) {
    LoginSetup s = Login();
    bool finished = false;
    s.afterLogin = [&](LoginSession& session) {
      finished = mgrtest::RunChannelManager<StrellTermClientManager>(
          session, RefPtr<Terminal::Logger>(m_events.Get()), client, m_channelErrors, 120000);
    };
    const LoginOutcome o = RunLogin(s);
    ASSERT_TRUE(o.success) << o.Trace();
    ASSERT_TRUE(finished);
  }
  // Waits until the session's closed event (code 20) has come.
  bool WaitClosed() {
    for (int i = 0; i < 400; ++i) {
      if (m_events->First<Terminal::ChannelClosedLog>()) return true;
      usleep(50000);
    }
    return false;
  }

  std::string m_log, m_out;
  RefPtr<Events> m_events{new Events};
  std::string m_channelErrors;
};

TEST_F(TermSshd, ShellCarriesTermSizeUtf8AndEnvironment) {
  if (!StartSshd("AcceptEnv LC_KRO_PASSED\n")) KRO_PEER_MISSING(m_sshd->Why());
  setenv("KRO_TERM_INPUT",
         "echo T=$TERM; stty size; stty -a | tr ' ' '\\n' | grep -x -- '-*iutf8'; "
         "echo P=$LC_KRO_PASSED R=${LC_KRO_REFUSED-unset}; exit 3\n",
         1);
  RefPtr<Terminal::Settings> settings = Xterm();
  settings->m_envVars = {{u"LC_KRO_PASSED", u"yes"}, {u"LC_KRO_REFUSED", u"no"}};
  settings->m_title = u"%Protocol% \"quoted\" session";
  Run([&](Terminal::Manager& m) {
    RefPtr<Terminal::Result> r = m.OpenChannel(settings);
    ASSERT_EQ(Wait(r), 0) << N(r->GetErrorInfo().Describe().AsSeq());
    EXPECT_NE(r->GetProcessId(), 0u);
    ASSERT_TRUE(r->GetProcess());
    ASSERT_TRUE(WaitClosed());
    // The program ends once the session's end of file reached it.
    EXPECT_EQ(WaitForSingleObject(r->GetProcess()->Get(), 60000), WAIT_OBJECT_0);
  });
  const std::string out = sshdpeer::ReadFile(m_out);
  EXPECT_NE(out.find("T=xterm-256color"), std::string::npos) << out;
  EXPECT_NE(out.find("31 97"), std::string::npos) << out;
  EXPECT_NE(out.find("\niutf8"), std::string::npos) << out;
  EXPECT_NE(out.find("P=yes R=unset"), std::string::npos) << out;
  const std::string codes = m_events->Codes();
  EXPECT_EQ(codes.rfind("1 4 9:0LC_KRO_PASSED=yes 10:1LC_KRO_REFUSED=no 11 13 ", 0), 0u) << codes;
  EXPECT_NE(codes.find(" 18=3"), std::string::npos) << codes;
  EXPECT_NE(codes.find(" 17"), std::string::npos) << codes;
  EXPECT_EQ(codes.substr(codes.size() - 5), " 20/8") << codes;
  const std::string log = sshdpeer::ReadFile(m_log);
  // The title is one argument with its quotes; no trigger for exit code 3.
  EXPECT_EQ(log.rfind("arg xterm-256color \"quoted\" session\narg xterm-256color\narg 65001\narg 97\narg 500\narg 90\narg 31\n"
                      "arg 0\narg 0\narg 0\narg \narg " + [] {
                        char b[16];
                        snprintf(b, sizeof b, "%X", static_cast<unsigned>(getpid()));
                        return std::string(b);
                      }() + "\n",
                      0),
            0u)
      << log;
  EXPECT_EQ(log.find("trigger"), std::string::npos) << log;
  EXPECT_NE(log.find("eof"), std::string::npos) << log;
  EXPECT_TRUE(m_channelErrors.empty()) << m_channelErrors;
}

TEST_F(TermSshd, ExecRoundTripsBothWaysAndExitZeroSendsTheTrigger) {
  if (!StartSshd("")) KRO_PEER_MISSING(m_sshd->Why());
  setenv("KRO_TERM_INPUT", "first line\nsecond line\n", 1);
  RefPtr<Terminal::Settings> settings = Xterm();
  settings->m_enableExec = true;
  // The command runs on the session's terminal: it reads lines.
  settings->m_exec = u"read a; read b; echo \"<$a|$b>\" | tr a-z A-Z";
  Run([&](Terminal::Manager& m) {
    RefPtr<Terminal::Result> r = m.OpenChannel(settings);
    ASSERT_EQ(Wait(r), 0) << N(r->GetErrorInfo().Describe().AsSeq());
    ASSERT_TRUE(WaitClosed());
  });
  const std::string out = sshdpeer::ReadFile(m_out);
  EXPECT_NE(out.find("<FIRST LINE|SECOND LINE>"), std::string::npos) << out;
  const std::string log = sshdpeer::ReadFile(m_log);
  EXPECT_NE(log.find("trigger"), std::string::npos) << log;
  const std::string codes = m_events->Codes();
  EXPECT_EQ(codes.rfind("1 4 12 13 ", 0), 0u) << codes;
  EXPECT_NE(codes.find("18=0"), std::string::npos) << codes;
  EXPECT_EQ(codes.substr(codes.size() - 5), " 20/8") << codes;
}

TEST_F(TermSshd, ExitSignalIsReported) {
  if (!StartSshd("")) KRO_PEER_MISSING(m_sshd->Why());
  RefPtr<Terminal::Settings> settings = Xterm();
  settings->m_enableExec = true;
  settings->m_exec = u"kill -TERM $$";
  Run([&](Terminal::Manager& m) {
    ASSERT_EQ(Wait(m.OpenChannel(settings)), 0);
    ASSERT_TRUE(WaitClosed());
  });
  const std::string codes = m_events->Codes();
  EXPECT_NE(codes.find("19=TERM"), std::string::npos) << codes;
  EXPECT_EQ(codes.find("18="), std::string::npos) << codes;
  RefPtr<Terminal::ExitSignalReceivedLog> sig = m_events->First<Terminal::ExitSignalReceivedLog>();
  ASSERT_TRUE(sig);
  EXPECT_FALSE(sig->m_coreDumped);
}

TEST_F(TermSshd, RefusedTerminalEndsWithStatusSix) {
  if (!StartSshd("PermitTTY no\n")) KRO_PEER_MISSING(m_sshd->Why());
  Run([&](Terminal::Manager& m) {
    RefPtr<Terminal::Result> r = m.OpenChannel(Xterm());
    EXPECT_EQ(Wait(r), StrellTermClientManager::kPtyRequestFailed);
    EXPECT_FALSE(r->GetProcess());
    EXPECT_EQ(r->GetProcessId(), 0u);
    EXPECT_EQ(r->GetErrorInfo().GetKind(), ErrorInfo::Kind::StdErr);
  });
  EXPECT_EQ(m_events->Codes(), "1 20/1");
  EXPECT_EQ(sshdpeer::ReadFile(m_log), "");
}

TEST_F(TermSshd, AgentAndX11FollowTheServersConfiguration) {
  for (const bool allowed : {false, true}) {
    m_events = RefPtr<Events>(new Events);
    const std::string yesNo = allowed ? "yes" : "no";
    if (!StartSshd("AllowAgentForwarding " + yesNo + "\nX11Forwarding " + yesNo + "\nX11UseLocalhost yes\n"))
      KRO_PEER_MISSING(m_sshd->Why());
    RefPtr<Terminal::Settings> settings = Xterm();
    settings->m_enableAuthAgentForwarding = true;
    settings->m_enableX11Forwarding = true;
    settings->m_x11MitMagicCookie1 = std::vector<uint8_t>(16, 0xAB);
    settings->m_enableExec = true;
    settings->m_exec = u"echo D=$DISPLAY S=${SSH_AUTH_SOCK:+set}";
    Run([&](Terminal::Manager& m) {
      ASSERT_EQ(Wait(m.OpenChannel(settings)), 0);
      ASSERT_TRUE(WaitClosed());
    });
    const std::string codes = m_events->Codes();
    EXPECT_EQ(codes.rfind(allowed ? "1 4 5 7 12 13" : "1 4 6 8 12 13", 0), 0u) << codes;
    const std::string out = sshdpeer::ReadFile(m_out);
    if (allowed) {
      EXPECT_NE(out.find("D=localhost:"), std::string::npos) << out;
      EXPECT_NE(out.find("S=set"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("D= S="), std::string::npos) << out;
    }
  }
}

TEST_F(TermSshd, FailedStartsReportLaunchFailed) {
  if (!StartSshd("")) KRO_PEER_MISSING(m_sshd->Why());
  RefPtr<Terminal::Settings> palette = Xterm();
  palette->m_palette.assign(15, 0x00FF00u);
  RefPtr<Terminal::Settings> console = Xterm();
  console->m_newConsole = true;
  console->m_noConsoleRegistry = true;
  Run([&](Terminal::Manager& m) {
    RefPtr<Terminal::Result> r = m.OpenChannel(palette);
    ASSERT_EQ(Wait(r), StrellTermClientManager::kLaunchFailed);
    EXPECT_EQ(N(r->GetErrorInfo().Describe().AsSeq()), "Invalid color palette setting.");
    RefPtr<Terminal::Result> c = m.OpenChannel(console);
    ASSERT_EQ(Wait(c), StrellTermClientManager::kLaunchFailed);
    const std::string why = N(c->GetErrorInfo().Describe().AsSeq());
    EXPECT_NE(why.find("CreateProcess()"), std::string::npos) << why;
    EXPECT_FALSE(c->GetProcess());
  });
  EXPECT_EQ(m_events->Codes(), "1 4 11 20/6 1 4 11 20/6");
}

// The program's side of the session: its console settings read from and
// written to the store, its messages for the user, and frames that end the
// session: a stored configuration without a store (the channel's own end,
// no closed event). A message on its standard output is a frame of a type
// that pipe does not carry: the framing drops it, as it drops any such
// frame, and the session goes on. Each session has its own logger; a
// channel opened with the Manager's logger once that is cleared raises
// nothing anywhere.
TEST_F(TermSshd, ConfigurationMessagesAndMisplacedFrames) {
  if (!StartSshd("")) KRO_PEER_MISSING(m_sshd->Why());
  RefPtr<Store> store(new Store);
  const std::string saved = "saved-before";
  store->m_content = RefPtr<QtBytes>(new QtBytes);
  store->m_content->GetWritable().resize(saved.size());
  memcpy(store->m_content->GetWritable().p_, saved.data(), saved.size());
  RefPtr<Events> stored(new Events), unstored(new Events), misplaced(new Events);
  auto waitClosed = [](Events& e) {
    for (int i = 0; i < 400 && !e.First<Terminal::ChannelClosedLog>(); ++i) usleep(50000);
    return bool(e.First<Terminal::ChannelClosedLog>());
  };
  std::string storedLog, unstoredLog;
  Run([&](Terminal::Manager& m) {
    RefPtr<Terminal::Settings> s = Xterm();
    s->m_enableExec = true;
    // Long enough for the configuration exchange, which the program starts
    // at once.
    s->m_exec = u"sleep 1; echo done";
    s->m_configStore = store;
    setenv("KRO_TERM_CONFIG", "1", 1);
    setenv("KRO_TERM_MESSAGE", "note from the program", 1);
    RefPtr<Terminal::Result> r = m.OpenChannel(s, RefPtr<Terminal::Logger>(stored.Get()));
    ASSERT_EQ(Wait(r), 0) << N(r->GetErrorInfo().Describe().AsSeq());
    unsetenv("KRO_TERM_MESSAGE");
    EXPECT_TRUE(waitClosed(stored.GetRef()));
    ASSERT_EQ(WaitForSingleObject(r->GetProcess()->Get(), 60000), WAIT_OBJECT_0);
    storedLog = sshdpeer::ReadFile(m_log);

    // The same program without a store: its request is answered with no
    // content, its stored configuration ends the channel.
    s->m_configStore = RefPtr<TerminalConfigStore>();
    s->m_exec = u"sleep 5";
    r = m.OpenChannel(s, RefPtr<Terminal::Logger>(unstored.Get()));
    ASSERT_EQ(Wait(r), 0);
    EXPECT_EQ(WaitForSingleObject(r->GetProcess()->Get(), 60000), WAIT_OBJECT_0);
    unstoredLog = sshdpeer::ReadFile(m_log);
    unsetenv("KRO_TERM_CONFIG");

    setenv("KRO_TERM_STDOUT_LOG", "1", 1);
    s->m_exec = u"sleep 1; echo after";
    r = m.OpenChannel(s, RefPtr<Terminal::Logger>(misplaced.Get()));
    ASSERT_EQ(Wait(r), 0);
    unsetenv("KRO_TERM_STDOUT_LOG");
    EXPECT_TRUE(waitClosed(misplaced.GetRef()));

    m.SetLogger(RefPtr<Terminal::Logger>());
    s->m_exec = u"true";
    r = m.OpenChannel(s);
    ASSERT_EQ(Wait(r), 0);
    EXPECT_EQ(WaitForSingleObject(r->GetProcess()->Get(), 60000), WAIT_OBJECT_0);
  });
  // Read from the store, then written to it once.
  EXPECT_NE(storedLog.find("config saved-before\n"), std::string::npos) << storedLog;
  ASSERT_TRUE(store->m_content);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(store->m_content->GetData().data()),
                        store->m_content->GetData().size()),
            "settings-1");
  EXPECT_EQ(store->m_sets, 1);
  const std::string codes = stored->Codes();
  EXPECT_EQ(codes.rfind("1 4 12 13 ", 0), 0u) << codes;
  EXPECT_NE(codes.find(" 16"), std::string::npos) << codes;
  RefPtr<Terminal::TerminalInfoLog> info = stored->First<Terminal::TerminalInfoLog>();
  ASSERT_TRUE(info);
  EXPECT_EQ(U8(info->m_message), "note from the program");
  EXPECT_EQ(codes.substr(codes.size() - 5), " 20/8") << codes;

  EXPECT_NE(unstoredLog.find("config null\n"), std::string::npos) << unstoredLog;
  EXPECT_EQ(unstored->Codes(), "1 4 12 13") << unstored->Codes();
  EXPECT_NE(m_channelErrors.find("received an unexpected terminal configuration type in QtTerminalConfig"),
            std::string::npos)
      << m_channelErrors;

  const std::string dropped = misplaced->Codes();
  EXPECT_EQ(dropped.rfind("1 4 12 13 ", 0), 0u) << dropped;
  EXPECT_NE(dropped.find(" 18=0 "), std::string::npos) << dropped;
  EXPECT_EQ(dropped.substr(dropped.size() - 5), " 20/8") << dropped;
  EXPECT_FALSE(misplaced->First<Terminal::TerminalWarningLog>());
  // The Manager's own logger was the fixture's: cleared before the last
  // session, which therefore raised nothing there.
  EXPECT_EQ(m_events->Codes(), "");
}

// A connection thread whose interface mask asks for the terminal manager:
// its session builds the manager and publishes it alone, and a command
// runs on the stand-in terminal through it.
TEST_F(TermSshd, TheSessionBuildsTheManagerItsMaskAsksFor) {
  if (!StartSshd("")) KRO_PEER_MISSING(m_sshd->Why());
  setenv("KRO_TERM_INPUT", "through the session\n", 1);
  RefPtr<Terminal::Settings> settings = Xterm();
  settings->m_enableExec = true;
  settings->m_exec = u"read a; echo \"[$a]\"";
  mgrtest::RunConnectionThread(
      ConnectionSettings(), ConnectionThread::kTermManager, [&](const ConnectionThread::Interfaces& i) {
        EXPECT_FALSE(i.channelStarter || i.sftpStarter || i.spksManager || i.ftpBridgeManager || i.tnlManager ||
                     i.pxrManager);
        auto* m = dynamic_cast<Terminal::Manager*>(i.termManager.Get());
        ASSERT_TRUE(m);
        m->SetLogger(RefPtr<Terminal::Logger>(m_events.Get()));
        ASSERT_TRUE(mgrtest::WaitRunning(*m));
        RefPtr<Terminal::Result> r = m->OpenChannel(settings);
        ASSERT_EQ(Wait(r), 0) << N(r->GetErrorInfo().Describe().AsSeq());
        ASSERT_TRUE(WaitClosed());
      });
  const std::string out = sshdpeer::ReadFile(m_out);
  EXPECT_NE(out.find("[through the session]"), std::string::npos) << out;
  const std::string codes = m_events->Codes();
  EXPECT_NE(codes.find("18=0"), std::string::npos) << codes;
}

// The manager without a session: nothing is accepted before the start, and
// a destroyed component leaves its Manager at state 2.
TEST(TermClientManager, RequestsBeforeTheStartAreNotAccepted) {
  StrellTermClientManager* m = new StrellTermClientManager(RefPtr<ActivityTracker>());
  RefPtr<Terminal::Manager> manager = m->GetManager();
  EXPECT_EQ(manager->GetState(false), 0);
  RefPtr<Terminal::Result> r = manager->OpenChannel(Xterm());
  EXPECT_EQ(WaitForSingleObject(r->GetEvent()->Get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(r->GetStatus(), 3);
  EXPECT_FALSE(r->GetProcess());
  delete m;
  EXPECT_EQ(manager->GetState(false), 2);
  EXPECT_EQ(manager->OpenChannel(Xterm(), RefPtr<Terminal::Logger>(new Events))->GetStatus(), 3);
}

}  // namespace
