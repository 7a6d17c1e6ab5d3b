// Terminal and remote-desktop sessions against paramiko servers that
// present themselves as the own SSH server
// (paramiko_session_server.py): the own terminal request and its fallback,
// standard error before a close, and remote-desktop channels with their
// viewer versions, a stand-in viewer (pxr_viewer.py) and its relay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ModuleText.h"
#include "platform/Registry.h"
#include "platform/Wait.h"
#include "sftp/SftpVendorDomain.h"
#include "ssh/client/managers/pxr/StrellPxrClientManager.h"
#include "ssh/client/managers/term/StrellTermClientManager.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/ParamikoServer.h"
#include "tests/ssh/client/managers/ManagerSession.h"

using namespace logintest;
using namespace SshClient;
using paramikopeer::Python;

namespace {

// Starts the Python session server for one test. The first argument passed to the script is a path
// inside the server's own folder; the test's arguments follow, beginning with the name of the
// scenario.
class SessionServer : public paramikopeer::ParamikoServer {
 public:
  explicit SessionServer(const std::vector<std::string>& args) {
    // When the folder can't be made, nothing is launched. A constructor can't report that to
    // gtest, so the tests check Port() before they go on.
    if (!MakeDir({"/host"})) return;
    std::vector<std::string> a = {m_dir + "/host"};
    a.insert(a.end(), args.begin(), args.end());
    Launch(KRO_SOURCE_DIR "/tests/ssh/client/managers/paramiko_session_server.py", a);
  }
  const std::string& Dir() const { return m_dir; }
  // Waits until a "seen" line starts with the text.
  bool WaitSeen(const std::string& prefix) const {
    // 400 rounds of 50 ms allow about 20 seconds before the wait gives up.
    for (int i = 0; i < 400; ++i) {
      for (const std::string& l : Seen())
        if (l.rfind(prefix, 0) == 0) return true;
      usleep(50000);
    }
    return false;
  }
};

// Writes a session's events as one line of text, so that a whole sequence can be compared at once.
// An event adds its type number, and a closed event adds its reason as well: "1 20/0" is type 1,
// then type 20 with reason 0. The family parameter supplies the logger, event and closed types,
// which lets terminal and remote-desktop tests share the code.
template <class Family>
class Events : public Family::Logger {
 public:
  void Log(const RefPtr<typename Family::LogBase>& e) override {
    // The tests poll the text while the session is still running and reporting, so both the writer
    // and the readers take the lock.
    std::lock_guard<std::mutex> l(m_m);
    std::string s = std::to_string(e->m_type);
    if (auto* c = dynamic_cast<typename Family::Closed*>(e.Get())) {
      s += "/" + std::to_string(c->m_reason);
      // A later closed event overwrites this, so the logger should serve one channel when the
      // error text matters.
      m_closeError = N(c->m_error.Describe().AsSeq());
    }
    m_codes += (m_codes.empty() ? "" : " ") + s;
  }
  std::string CloseError() {
    std::lock_guard<std::mutex> l(m_m);
    return m_closeError;
  }
  std::string Codes() {
    std::lock_guard<std::mutex> l(m_m);
    return m_codes;
  }

 private:
  std::mutex m_m;
  std::string m_codes;
  std::string m_closeError;
};
// Binds the event recorder to the terminal manager's types.
struct TermFamily {
  using Logger = Terminal::Logger;
  using LogBase = Terminal::Log;
  using Closed = Terminal::ChannelClosedLog;
};
// The same binding for the remote-desktop manager.
struct PxrFamily {
  using Logger = Pxr::Logger;
  using LogBase = Pxr::Log;
  using Closed = Pxr::ChannelClosedLog;
};

// Logs in to the script's server as "kro" and runs the manager there. The
// errors of ended channels are expected to be none unless the caller takes
// them.
template <class Mgr, class Iface, class LoggerT>
void RunOn(const SessionServer& server, const RefPtr<LoggerT>& events, const std::function<void(Iface&)>& client,
           std::string* channelErrors = nullptr) {
  RefPtr<PwdAuth> password(new PwdAuth);
  password->SetPassword(SeqPtr<WCHAR>(u"pw1"));
  LoginSetup s;
  s.port = server.Port();
  // The login pins the host key the server script was started with, and the algorithm below has to
  // match that key.
  s.pinnedBlob = server.HostKeyBlob();
  s.hostKeyAlg = "ssh-ed25519";
  s.settings = LoginSettings("kro", {RefPtr<Auth>(password.Get())});
  s.connection = true;
  std::string errors;
  bool finished = false;
  // Runs while RunLogin is still active, which is why it can capture the local variables by
  // reference. Their values are read after RunLogin returns.
  s.afterLogin = [&](LoginSession& session) {
    finished = mgrtest::RunChannelManager<Mgr>(session, events, client, errors, 90000);
  };
  const LoginOutcome o = RunLogin(s);
  // A failed assertion here returns from this function but not from the test that called it; the
  // test then goes on to its own checks with whatever events were recorded.
  ASSERT_TRUE(o.success) << o.Trace();
  EXPECT_TRUE(finished);
  // A caller that passes a string takes over the check of the channel errors; otherwise an error
  // on a channel fails the test.
  if (channelErrors) *channelErrors = errors;
  else EXPECT_TRUE(errors.empty()) << errors;
}

// Checks that the interpreter can be run before asking it to import paramiko, so a missing
// interpreter doesn't cost a shell call.
bool PeerReady() { return access(Python().c_str(), X_OK) == 0 && std::system((Python() + " -c 'import paramiko' 2>/dev/null").c_str()) == 0; }

// Waits up to 30 seconds for a result and returns its status. A wait that runs out gives 1, which
// differs from the numbers the tests expect, 0, 3, 5, 6 and 7, so a timeout shows up as a failed
// comparison rather than a hang.
template <class R>
uint8_t Wait(const RefPtr<R>& r) {
  if (WaitForSingleObject(r->GetEvent()->Get(), 30000) != WAIT_OBJECT_0) return 1;
  return r->GetStatus();
}

// Upper case and without padding, the form the viewer's -parentPid argument has: 0xAB12 gives
// "AB12".
std::string Hex(unsigned v) {
  char b[16];
  snprintf(b, sizeof b, "%X", v);
  return b;
}

// The folder of the test program.
std::string ProgramFolder() {
  const std::string self = plat::ExecutablePath();
  return self.substr(0, self.rfind('/'));
}

TEST(TermParamiko, OwnTerminalRequestFallsBackOnlyWhenChosenAutomatically) {
  if (!PeerReady()) KRO_PEER_MISSING("python3 with paramiko is missing");
  SessionServer server({"terminal"});
  ASSERT_GT(server.Port(), 0) << server.Log();
  const std::string log = server.Dir() + "/term.log";
  // The started program inherits these variables. It writes its arguments and events to the first
  // file and the data it shows to the second, and the test reads both after the session.
  setenv("KRO_TERM_LOG", log.c_str(), 1);
  setenv("KRO_TERM_OUT", (server.Dir() + "/term.out").c_str(), 1);
  // The program's own request goes to the server; its answer is dropped.
  setenv("KRO_TERM_REQUEST", "kro-probe@example.com", 1);
  // One recorder for each channel, because both channels run in the same session and their events
  // must not mix.
  RefPtr<Events<TermFamily>> automatic(new Events<TermFamily>), configured(new Events<TermFamily>);
  RunOn<StrellTermClientManager, Terminal::Manager>(
      server, RefPtr<Terminal::Logger>(), [&](Terminal::Manager& m) {
        RefPtr<Terminal::Settings> s(new Terminal::Settings);
        s->m_protocol = u"xterm";
        // Allows the own request on a session configured as "xterm". A refusal then leads to the
        // ordinary "pty-req" instead of ending the session.
        s->m_useTrtermIfAvail = true;
        s->m_enableX11Forwarding = true;
        // The refused X11 request doesn't stop the session either: the codes go on from 8 to 11,
        // the shell.
        s->m_x11MitMagicCookie1 = {1, 2, 3};
        RefPtr<Terminal::Result> r = m.OpenChannel(s, RefPtr<Terminal::Logger>(automatic.Get()));
        EXPECT_EQ(Wait(r), 0) << N(r->GetErrorInfo().Describe().AsSeq());
        // The own protocol configured: its refusal ends the session.
        RefPtr<Terminal::Settings> own(new Terminal::Settings);
        own->m_protocol = u"trterm";
        own->m_enableX11Forwarding = true;
        RefPtr<Terminal::Result> c = m.OpenChannel(own, RefPtr<Terminal::Logger>(configured.Get()));
        EXPECT_EQ(Wait(c), StrellTermClientManager::kTrtermRequestFailed);
        EXPECT_EQ(c->GetErrorInfo().GetKind(), ErrorInfo::Kind::StdErr);
        // Gives the first channel up to 10 seconds to report its close. Leaving earlier could end
        // the session before the exit status and the close have been recorded.
        for (int i = 0; i < 200 && automatic->Codes().find("20/") == std::string::npos; ++i) usleep(50000);
      });
  // Keeps programs started by later tests from sending this request.
  unsetenv("KRO_TERM_REQUEST");
  // Refused trterm-req (3), then pty-req (4), x11-req refused by paramiko
  // (8), shell (11), the program (13), end of file (17), exit status (18).
  const std::string codes = automatic->Codes();
  // Just the beginning is compared in order; the exit status and the close are searched for in the
  // rest.
  EXPECT_EQ(codes.rfind("1 3 4 8 11 13", 0), 0u) << codes;
  EXPECT_NE(codes.find("18"), std::string::npos) << codes;
  // The configured own protocol has no fallback: there is no code 3 for a refused request that is
  // passed over, just the close with reason 0.
  EXPECT_EQ(configured->Codes(), "1 20/0");
  // The server's standard error is not shown by the program: it is the
  // close's error information.
  EXPECT_NE(codes.find("20/8"), std::string::npos) << codes;
  EXPECT_NE(automatic->CloseError().find("err-text"), std::string::npos) << automatic->CloseError();
  std::vector<std::string> seen = server.Seen();
  // The program sends this request at a time of its own, so its place among the manager's requests
  // isn't fixed. It is taken out before the order is compared.
  const auto probe = std::find(seen.begin(), seen.end(), "request kro-probe@example.com");
  EXPECT_NE(probe, seen.end()) << server.Log();
  if (probe != seen.end()) seen.erase(probe);
  // The first four belong to the automatic session. The last is the second channel's single
  // request, after which it ended.
  const std::vector<std::string> expected = {"request trterm-req", "request pty-req", "request x11-req",
                                             "request shell", "request trterm-req"};
  // The min keeps the range valid when the server saw fewer than five lines; the comparison then
  // fails with the log instead of reading past the end.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + std::min<size_t>(seen.size(), 5)), expected)
      << server.Log();
  // The program saw the own server (0x4000), the data and the trigger.
  const std::string programLog = sshdpeer::ReadFile(log);
  // 0x6000 is 0x4000 for the own server plus 0x2000 for the default title, since these settings
  // set no title.
  EXPECT_NE(programLog.find("arg 6000\n"), std::string::npos) << programLog;
  const std::string shown = sshdpeer::ReadFile(server.Dir() + "/term.out");
  EXPECT_NE(shown.find("hello"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("err-text"), std::string::npos) << shown;
  EXPECT_NE(programLog.find("trigger"), std::string::npos) << programLog;
}

TEST(TermParamiko, StandardErrorBeforeACloseReachesTheResult) {
  if (!PeerReady()) KRO_PEER_MISSING("python3 with paramiko is missing");
  SessionServer server({"stderr-close"});
  ASSERT_GT(server.Port(), 0) << server.Log();
  RefPtr<Events<TermFamily>> events(new Events<TermFamily>);
  // The recorder is given to the manager here, and the channel is opened without one of its own;
  // its events still arrive at the manager's logger.
  RunOn<StrellTermClientManager, Terminal::Manager>(
      server, RefPtr<Terminal::Logger>(events.Get()), [&](Terminal::Manager& m) {
        RefPtr<Terminal::Settings> s(new Terminal::Settings);
        s->m_protocol = u"vt100";
        RefPtr<Terminal::Result> r = m.OpenChannel(s);
        // An assertion inside the lambda leaves the lambda alone, so the session is still wound
        // down and the event check below still runs.
        ASSERT_EQ(Wait(r), StrellTermClientManager::kShellRequestFailed);
        ASSERT_EQ(r->GetErrorInfo().GetKind(), ErrorInfo::Kind::StdErr);
        EXPECT_NE(N(r->GetErrorInfo().Describe().AsSeq()).find("no shell here"), std::string::npos)
            << N(r->GetErrorInfo().Describe().AsSeq());
      });
  // paramiko sends its end of file (17) before the close.
  EXPECT_EQ(events->Codes(), "1 4 17 20/4");
}

// Channel data while "pty-req" waits for its answer ends the channel
// without an outcome: no closed event, and its result, still pending, is
// completed as not accepted when the channel goes.
TEST(TermParamiko, AChannelGoneWithoutAnOutcomeLeavesItsRequestNotAccepted) {
  if (!PeerReady()) KRO_PEER_MISSING("python3 with paramiko is missing");
  SessionServer server({"data-before-reply"});
  ASSERT_GT(server.Port(), 0) << server.Log();
  RefPtr<Events<TermFamily>> events(new Events<TermFamily>);
  // Handed to RunOn because this channel is meant to end with an error, which RunOn would
  // otherwise count as a failure.
  std::string channelErrors;
  RunOn<StrellTermClientManager, Terminal::Manager>(
      server, RefPtr<Terminal::Logger>(events.Get()),
      [&](Terminal::Manager& m) {
        RefPtr<Terminal::Settings> s(new Terminal::Settings);
        s->m_protocol = u"vt100";
        RefPtr<Terminal::Result> r = m.OpenChannel(s);
        // The status arrives although the server never answered the request: the end of the
        // channel completes the result, so a caller waiting on it isn't left hanging.
        EXPECT_EQ(Wait(r), 3);
        EXPECT_TRUE(r->GetErrorInfo().IsEmpty());
        EXPECT_FALSE(r->GetProcess());
      },
      &channelErrors);
  // The opening alone. Neither the terminal request (4) nor a close (20) may be reported.
  EXPECT_EQ(events->Codes(), "1");
  EXPECT_NE(channelErrors.find("received unexpected channel data while waiting for channel response"),
            std::string::npos)
      << channelErrors;
}

// Keeps the events of one session.
using KeepAll = mgrtest::EventRecorder<Terminal::Logger, Terminal::Log>;

// The server's requests while the program runs, and its standard error:
// an unknown request is refused, "exit-status" accepted, "exit-signal" of
// only a name and a flag has no message or language; of standard-error
// blocks of 3000, 2000 and 1000 bytes the first two are kept whole (5000
// bytes, past the 4096 cap) and the third is dropped.
TEST(TermParamiko, ServerRequestsAndTheStandardErrorCap) {
  if (!PeerReady()) KRO_PEER_MISSING("python3 with paramiko is missing");
  SessionServer server({"server-requests"});
  ASSERT_GT(server.Port(), 0) << server.Log();
  const std::string log = server.Dir() + "/term.log";
  setenv("KRO_TERM_LOG", log.c_str(), 1);
  setenv("KRO_TERM_OUT", (server.Dir() + "/term.out").c_str(), 1);
  RefPtr<KeepAll> events(new KeepAll);
  RunOn<StrellTermClientManager, Terminal::Manager>(
      server, RefPtr<Terminal::Logger>(), [&](Terminal::Manager& m) {
        RefPtr<Terminal::Settings> s(new Terminal::Settings);
        s->m_protocol = u"vt100";
        RefPtr<Terminal::Result> r = m.OpenChannel(s, RefPtr<Terminal::Logger>(events.Get()));
        ASSERT_EQ(Wait(r), 0) << N(r->GetErrorInfo().Describe().AsSeq());
        // Polls up to 10 seconds for the close, the last event expected, so that the recorded
        // sequence is complete when it is compared.
        for (int i = 0; i < 200 && !events->First<Terminal::ChannelClosedLog>(); ++i) usleep(50000);
        // The program can outlive its channel. Waiting for its exit makes sure that its log and
        // output files are finished before they are read.
        EXPECT_EQ(WaitForSingleObject(r->GetProcess()->Get(), 60000), WAIT_OBJECT_0);
      });
  // The replies in the order of the requests: the unknown one failed, "exit-status" succeeded.
  EXPECT_TRUE(server.WaitSeen("replies failure ok")) << server.Log();
  // paramiko sends its end of file (17) with the close.
  EXPECT_EQ(events->CodesWith([](Terminal::Log&) { return std::string(); }), "1 4 11 13 19 18 17 20") << server.Log();
  RefPtr<Terminal::ExitSignalReceivedLog> sig = events->First<Terminal::ExitSignalReceivedLog>();
  ASSERT_TRUE(sig);
  EXPECT_EQ(N(sig->m_signal.AsSeq()), "TERM");
  EXPECT_FALSE(sig->m_coreDumped);
  EXPECT_TRUE(sig->m_errorMessage.empty());
  EXPECT_TRUE(sig->m_languageTag.empty());
  RefPtr<Terminal::ChannelClosedLog> closed = events->First<Terminal::ChannelClosedLog>();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->m_reason, StrellTermClientManager::kReasonClosedByServer);
  ASSERT_EQ(closed->m_error.GetKind(), ErrorInfo::Kind::StdErr);
  const SeqPtr<unsigned char> kept = closed->m_error.GetStdErr()->GetData();
  // The cap looks at what is already held, not at the sum. With 3000 bytes held, below 4096, the
  // block of 2000 is still taken whole; with 5000 held the next block is dropped.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept.data()), kept.size()),
            std::string(3000, 'a') + std::string(2000, 'b'));
  // Exit status 0: the program got the trigger; standard error never
  // reached it.
  EXPECT_NE(sshdpeer::ReadFile(log).find("trigger"), std::string::npos) << sshdpeer::ReadFile(log);
  EXPECT_EQ(sshdpeer::ReadFile(server.Dir() + "/term.out"), "");
}

// Checks which arguments a viewer version receives. The title is passed to all of them, -parentPid
// to "8.15", "8.2" and "9" but not to "8.1", and the position and geometry arguments to "9.12" and
// "9.9" but not to "9". As text "10.0" sorts before "8.1", so it gets the title alone.
TEST(PxrChannel, ViewerArgumentsByVersion) {
  Pxr::Settings s;
  s.m_title = u"Desk \"one\"";
  s.m_centerPosX = -5;
  s.m_centerPosY = 7;
  s.m_restoreGeometry = false;
  const struct {
    const char16_t* version;
    const char* want;
  } cases[] = {
      {u"9.12", "-title=Desk \"one\"|-parentPid=PID|-centerPosX=-5|-centerPosY=7|-noRestoreGeometry"},
      // Compared as text: "9.9" comes after "9.12".
      {u"9.9", "-title=Desk \"one\"|-parentPid=PID|-centerPosX=-5|-centerPosY=7|-noRestoreGeometry"},
      {u"8.15", "-title=Desk \"one\"|-parentPid=PID"},
      {u"8.2", "-title=Desk \"one\"|-parentPid=PID"},
      {u"9", "-title=Desk \"one\"|-parentPid=PID"},
      {u"8.1", "-title=Desk \"one\""},
      {u"8.0", "-title=Desk \"one\""},
      {u"10.0", "-title=Desk \"one\""},
  };
  for (const auto& c : cases) {
    std::string got;
    // The process id is fixed to 0xAB12, which makes the expected argument "-parentPid=AB12" in
    // every run.
    for (const std::u16string& a : StrellPxrClientManager::Channel::Arguments(s, c.version, 0xAB12))
      got += (got.empty() ? "" : "|") + std::string(a.begin(), a.end());
    std::string want = c.want;
    // The versions that get no -parentPid have no placeholder, so the search result is checked
    // before the replacement.
    if (want.find("PID") != std::string::npos) want.replace(want.find("PID"), 3, "AB12");
    EXPECT_EQ(got, want) << std::string(c.version, c.version + std::char_traits<char16_t>::length(c.version));
  }
  // The registry arguments go between the title and -parentPid. Restoring the geometry is the case
  // without an argument, so -noRestoreGeometry disappears while the position stays.
  s.m_baseRegistry = u"Software\\Desk";
  s.m_noRegistry = true;
  s.m_restoreGeometry = true;
  std::string got;
  for (const std::u16string& a : StrellPxrClientManager::Channel::Arguments(s, u"9.12", 1))
    got += (got.empty() ? "" : "|") + std::string(a.begin(), a.end());
  EXPECT_EQ(got, "-title=Desk \"one\"|-baseRegistry=Software\\Desk|-noRegistry|-parentPid=1|-centerPosX=-5|-centerPosY=7");
}

TEST(PxrParamiko, VersionsViewerAndRelay) {
  if (!PeerReady()) KRO_PEER_MISSING("python3 with paramiko is missing");
  // The viewer of version 9.12 beside the test program; version 8.15 is
  // registered in a folder that holds no viewer.
  const std::string viewerDir = ProgramFolder() + "/PXR-9.12";
  // The -p and -sf options let this succeed when the folder and link remain from an earlier run.
  std::system(("mkdir -p " + viewerDir + " && ln -sf " KRO_SOURCE_DIR "/tests/ssh/client/managers/pxr_viewer.py " +
               viewerDir + "/PXR")
                  .c_str());
  // After the scenario and the vendor domain come eight versions, one for each channel the loop
  // below opens, in that order. Their positions are the indexes of the statuses, versions and
  // errors checked at the end.
  SessionServer server({"pxr", N(SftpVendorDomain().AsSeq()), "9.12", "9.12.1", "9-12", "", "-", "short", "7.77",
                        "8.15"});
  ASSERT_GT(server.Port(), 0) << server.Log();
  const std::string machine = server.Dir() + "/machine";
  std::system(("mkdir -p " + machine).c_str());
  // Gives the machine's registry a folder of its own, so that viewers installed on the computer
  // running the test don't influence the lookup.
  setenv("KRO_REGISTRY_MACHINE_DIR", machine.c_str(), 1);
  {
    HKEY key = nullptr;
    // The entry is written to the 32-bit view of the registry, under an uninstall key whose name
    // ends in the version.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarvanePXR-8.15", 0, nullptr,
                              0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string dir = u"C:\\nonexistent-kro-viewer";
    // The size of a string value is in bytes and includes the terminator: (25 + 1) * 2 = 52.
    RegSetValueExW(key, u"InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                   static_cast<DWORD>((dir.size() + 1) * 2));
    RegCloseKey(key);
  }
  const std::string viewerLog = server.Dir() + "/viewer.log";
  setenv("KRO_PXR_LOG", viewerLog.c_str(), 1);
  RefPtr<Events<PxrFamily>> events(new Events<PxrFamily>);
  std::vector<uint8_t> statuses;
  std::vector<std::string> versions, errors;
  RunOn<StrellPxrClientManager, Pxr::Manager>(server, RefPtr<Pxr::Logger>(events.Get()), [&](Pxr::Manager& m) {
    RefPtr<Pxr::Settings> s(new Pxr::Settings);
    s->m_title = u"Remote \"desk\"";
    s->m_centerPosX = -5;
    s->m_centerPosY = 7;
    s->m_restoreGeometry = false;
    // The channels are opened one after another, each waiting for its result, so the servers'
    // versions and the recorded events stay in step with the index.
    for (int i = 0; i < 8; ++i) {
      RefPtr<Pxr::Result> r = m.OpenChannel(s);
      statuses.push_back(Wait(r));
      versions.push_back(N(r->GetClientVersion()));
      errors.push_back(N(r->GetErrorInfo().Describe().AsSeq()));
      // The first channel is the one whose viewer really starts. Its relay has to be seen by the
      // server and its close recorded before the next channel opens; otherwise the codes of two
      // channels could interleave in the single recorder.
      if (i == 0) {
        EXPECT_NE(r->GetProcessId(), 0u);
        EXPECT_TRUE(server.WaitSeen("pxr-echo"));
        for (int k = 0; k < 200 && events->Codes().find("4/") == std::string::npos; ++k) usleep(50000);
      }
    }
  });
  // The five unusable versions give 5. Version 7.77 is well formed but has no viewer and gives 7;
  // 8.15 is registered, but starting it from its folder fails and gives 6.
  EXPECT_EQ(statuses, (std::vector<uint8_t>{0, 5, 5, 5, 5, 5, 7, 6}));
  // A version is reported once it has been accepted, even when no viewer could be started for it.
  EXPECT_EQ(versions, (std::vector<std::string>{"9.12", "", "", "", "", "", "7.77", "8.15"}));
  // "9.12.1", "9-12" and the empty text arrive as versions but are not valid ones. The next two
  // entries, "-" and "short", lead to replies from which no version can be read.
  EXPECT_EQ(errors[1], "Invalid client version received.");
  EXPECT_EQ(errors[2], "Invalid client version received.");
  EXPECT_EQ(errors[3], "Invalid client version received.");
  EXPECT_EQ(errors[4], "Unable to decode client version.");
  EXPECT_EQ(errors[5], "Unable to decode client version.");
  // A version without a viewer is told by its status alone, with no error text.
  EXPECT_EQ(errors[6], "");
  EXPECT_NE(errors[7].find("CreateProcess()"), std::string::npos) << errors[7];
  // Grouped by channel: "1 2 3 4/3" for the viewer that ran, five times "1 4/0" for versions that
  // were refused before code 2, then "1 2 4/2" for 7.77 and "1 2 4/1" for 8.15. Code 3 appears
  // just where a viewer started.
  EXPECT_EQ(events->Codes(), "1 2 3 4/3 1 4/0 1 4/0 1 4/0 1 4/0 1 4/0 1 2 4/2 1 2 4/1");
  const std::vector<std::string> seen = server.Seen();
  ASSERT_FALSE(seen.empty()) << server.Log();
  EXPECT_EQ(seen[0], "pxr-echo HELLO VIEWER reply failure") << server.Log();
  // The viewer writes one argument per line, so the title with its quotes is shown to have arrived
  // as a single argument. The last line shows that it runs in its own folder.
  EXPECT_EQ(sshdpeer::ReadFile(viewerLog), "-title=Remote \"desk\"\n-parentPid=" + Hex(getpid()) +
                                               "\n-centerPosX=-5\n-centerPosY=7\n-noRestoreGeometry\ncwd " + viewerDir +
                                               "\n");
}

// A connection thread whose interface mask asks for the remote-desktop
// manager: its session builds the manager and publishes it alone, and a
// channel through it starts the viewer, which the server's bytes reach.
TEST(PxrParamiko, TheSessionBuildsTheManagerItsMaskAsksFor) {
  if (!PeerReady()) KRO_PEER_MISSING("python3 with paramiko is missing");
  const std::string viewerDir = ProgramFolder() + "/PXR-9.12";
  // Made here as well, so that this test doesn't depend on the one before it.
  std::system(("mkdir -p " + viewerDir + " && ln -sf " KRO_SOURCE_DIR "/tests/ssh/client/managers/pxr_viewer.py " +
               viewerDir + "/PXR")
                  .c_str());
  SessionServer server({"pxr", N(SftpVendorDomain().AsSeq()), "9.12"});
  ASSERT_GT(server.Port(), 0) << server.Log();
  const std::string machine = server.Dir() + "/machine";
  std::system(("mkdir -p " + machine).c_str());
  // This registry folder is empty, so the viewer has to be found beside the test program.
  setenv("KRO_REGISTRY_MACHINE_DIR", machine.c_str(), 1);
  setenv("KRO_PXR_LOG", (server.Dir() + "/viewer.log").c_str(), 1);
  RefPtr<PwdAuth> password(new PwdAuth);
  password->SetPassword(SeqPtr<WCHAR>(u"pw1"));
  RefPtr<Events<PxrFamily>> events(new Events<PxrFamily>);
  mgrtest::RunConnectionThread(
      mgrtest::ThreadSettings("kro", {RefPtr<Auth>(password.Get())}, server.Port(), server.HostKeyBlob()),
      ConnectionThread::kPxrManager, [&](const ConnectionThread::Interfaces& i) {
        // The mask names one manager, so the other interfaces must stay empty.
        EXPECT_FALSE(i.channelStarter || i.sftpStarter || i.spksManager || i.ftpBridgeManager || i.tnlManager ||
                     i.termManager);
        // The interface is published under a more general type; the cast also proves that it is
        // the remote-desktop manager.
        auto* m = dynamic_cast<Pxr::Manager*>(i.pxrManager.Get());
        ASSERT_TRUE(m);
        // Set before the channel is opened, so that the channel's events have a logger from the
        // start.
        m->SetLogger(RefPtr<Pxr::Logger>(events.Get()));
        // The interfaces can be handed over before the manager runs, so the channel is opened
        // after this wait.
        ASSERT_TRUE(mgrtest::WaitRunning(*m));
        RefPtr<Pxr::Settings> s(new Pxr::Settings);
        s->m_title = u"Desk";
        RefPtr<Pxr::Result> r = m->OpenChannel(s);
        ASSERT_EQ(Wait(r), 0) << N(r->GetErrorInfo().Describe().AsSeq());
        EXPECT_EQ(N(r->GetClientVersion()), "9.12");
        EXPECT_NE(r->GetProcessId(), 0u);
        // Waits for the relayed bytes inside the callback, while the connection is still up; the
        // server's lines are read once it has ended.
        EXPECT_TRUE(server.WaitSeen("pxr-echo")) << server.Log();
      });
  const std::vector<std::string> seen = server.Seen();
  ASSERT_FALSE(seen.empty()) << server.Log();
  // Compares the start of the line alone, leaving out the reply that the line goes on to report.
  EXPECT_EQ(seen[0].rfind("pxr-echo HELLO VIEWER", 0), 0u) << server.Log();
}

}  // namespace
