// The remote-SFTP provider's SSH client events: the bounded queue, the
// drain that stops at the client's end, one record per event (code, text
// and items, 2xx details only for a first failure), summaries, and the
// connection parameters record written again only when something changed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/WException.h"
#include "framework/quanta/QtBytes.h"
#include "platform/Event.h"
#include "platform/Wait.h"
#include "sftp/messages/QtSftpStatus.h"
#include "ssh/client/logs/SshClientAuthLogs.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/messages/QtSshChannelOpenFailure.h"
#include "tests/ssh/SshKeygenKeys.h"
#include "tests/vfs/VfsTestUtil.h"
#include "vfs/KroLog.h"
#include "vfs/StrellKro.h"
#include "vfs/providers/sftp/StrellKroSftpClientLog.h"

using namespace vfstest;
using namespace SshClient;

namespace {

// Runs SSH client events through the SFTP provider's client log and compares the resulting
// records, as text, with expected lines. Events are built with Make, queued on a logger, and
// turned into records by DrainClientLogs, or passed straight to CreateKroLog or LogClientSummary.
// RecordingLog stands at the end of that path and stores each record as one line instead of
// sending it. Logger, stopped flag and parameters record live in ClientState and are shared by
// reference with the sink under test, so a change on either side is seen by the other. Events have
// to be queued before the drain that should see them.
class NamedKro : public StrellKro {
 public:
  RefPtrConst<QtStr> GetModuleName() const override { return Str(u"StrellKroSftp"); }
  RefPtrConst<QtStr> GetMountPath() const override { return Str(u"/remote"); }
  RefPtrConst<QtStr> GetRootPath() const override { return Str(u"/srv"); }
};

// The provider's state the sink works on.
struct ClientState {
  RefPtr<StrellKroSftpSshLogger> logger{new StrellKroSftpSshLogger};
  bool stopped = false;
  // Carries state from one drain to the next: the saved version, host key and key exchange events,
  // and the pending mark that says a parameters record is due.
  KroSftpSessionStartRecord record;
};

// Keeps what would be sent: "code desc | body".
class RecordingLog : public ClientState, public StrellKroSftpClientLog {
 public:
  // ClientState has to stay the first base: bases are constructed in declaration order, and the
  // sink is handed references to logger, stopped and record, which must already exist by then.
  explicit RecordingLog(StrellKro& owner) : StrellKroSftpClientLog(owner, logger, stopped, record) {}
  // Grows over all drains of one sink, so a size check counts everything since the sink was made
  // unless a test clears it.
  std::vector<std::string> sent;
  // Tests copy the returned pointer. After NewLogger such a copy still names the old logger, while
  // the sink reads the new one.
  const RefPtr<StrellKroSftpSshLogger>& GetLogger() const { return logger; }
  bool ClientStopped() const { return stopped; }
  // A new connection: a new logger, the stopped flag cleared.
  RefPtr<StrellKroSftpSshLogger> NewLogger() {
    // Assigns to the shared member, which is how the sink comes to drain the new logger without
    // being told.
    logger = RefPtr<StrellKroSftpSshLogger>(new StrellKroSftpSshLogger);
    // Without this the next drain would still return false and record nothing, since the flag
    // outlives the logger that set it.
    stopped = false;
    return logger;
  }
  // The parameters record as the session start writes it.
  void LogConnectionParams(const LogTarget& target) {
    // The mark is set during a drain when the saved events differ from those reported before, so
    // calling this without such a drain writes nothing.
    if (!record.m_pending) return;
    Events saved;
    // The order here is the order of the details in the record. An event that never came is null
    // and is left out, as the host key is in the parameters test.
    for (const RefPtr<Log>* e : {&record.m_version, &record.m_hostKey, &record.m_kexDone})
      if (*e) saved.push_back(*e);
    // The first argument is the summary's own code, the second the base for its details: a version
    // event, 705, becomes 24705 inside record 93000.
    LogClientSummary(kConnectionParams, 24000, target, saved, false, 6);
    // Cleared once written, so the same parameters are not reported twice.
    record.m_pending = false;
  }

 protected:
  // The target is ignored, which is why the tests can pass nullptr for it.
  void Send(const LogTarget&, const KroLog& log) override { sent.push_back(Line(log)); }

 public:
  static std::string Line(const KroLog& log) {
    // The description is looked up by name and put before the bar. RenderBody does not repeat it,
    // so an event without items gives a line that ends in " | ".
    const uint64_t d = log.FindItem(u"desc");
    return std::to_string(log.Code()) + " " + N(log.At(d).Text()) + " | " + RenderBody(log);
  }
};

NamedKro& Owner() {
  // Created on first use and never deleted, so that the reference each sink holds stays valid for
  // the whole run.
  static NamedKro* k = new NamedKro;
  return *k;
}

// T has to be named by the caller, as it cannot be deduced from a lambda. Without a fill function
// the event keeps its default values.
template <class T>
RefPtr<Log> Make(std::function<void(T&)> fill = nullptr) {
  RefPtr<T> e(new T);
  if (fill) fill(e.GetRef());
  // The new pointer takes its own reference before e gives up its one, so the event survives the
  // return.
  return RefPtr<Log>(e.Get());
}

RefPtr<Auth> Password() { return RefPtr<Auth>(new PwdAuth); }

// The line break in the text is deliberate: records are expected to show it as a space, "denied
// here".
ErrorInfo SftpError() {
  return ErrorInfo(RefPtr<QtSftpStatus>(new QtSftpStatus(3, Str(u"denied\nhere"), Str(u"en"), RefPtr<QtBytes>())));
}

// A timeout of zero makes this a poll: it returns at once whether or not the event is set.
bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

}  // namespace

// 150 events before a drain: the oldest 49 go, 101 stay in order; events
// that make no record are not queued; the event is set by the first event
// of a batch and reset by the take.
TEST(KroSftpClientLog, LoggerKeepsTheNewest101) {
  RefPtr<StrellKroSftpSshLogger> logger(new StrellKroSftpSshLogger);
  EXPECT_FALSE(Signalled(logger->GetEvent()));
  logger->Log(Make<UnsupportedAlgsIgnoredLog>());  // code 2: no record
  EXPECT_FALSE(Signalled(logger->GetEvent()));
  // The loop index is stored in the event, so that the check below can tell which events were kept
  // and in what order.
  for (uint64_t i = 0; i < 150; ++i) logger->Log(Make<KexStartedLog>([&](KexStartedLog& e) { e.m_kexNumber = i; }));
  EXPECT_TRUE(Signalled(logger->GetEvent()));
  uint64_t dropped = 0;
  std::vector<RefPtr<Log>> taken = logger->TakeLogs(&dropped);
  EXPECT_EQ(dropped, 49u);
  ASSERT_EQ(taken.size(), 101u);
  // 150 less 101 leaves 49 dropped, so the numbers run from 49 at index 0 to 149 at index 100. The
  // reference cast throws if an event of another type turns up.
  for (uint64_t i = 0; i < taken.size(); ++i)
    EXPECT_EQ(dynamic_cast<KexStartedLog&>(taken[i].GetRef()).m_kexNumber, 49 + i);
  EXPECT_FALSE(Signalled(logger->GetEvent()));
  EXPECT_TRUE(logger->TakeLogs(&dropped).empty());
  // The count belongs to one take and is not a running total: the second take sets it back to 0.
  EXPECT_EQ(dropped, 0u);
  logger->Log(Make<ConnectionStartedLog>());
  EXPECT_TRUE(Signalled(logger->GetEvent()));
}

// Started, connected, stopped, connected: three records, the stop ends the
// drain and every later one until a new logger.
TEST(KroSftpClientLog, DrainStopsAtTheClientsEnd) {
  RecordingLog sink(Owner());
  const RefPtr<StrellKroSftpSshLogger> logger = sink.GetLogger();
  logger->Log(Make<ConnectionStartedLog>());
  logger->Log(Make<ConnectedLog>([](ConnectedLog& e) { e.m_serverAddress.FromText(u"127.0.0.1", 2222); }));
  logger->Log(Make<ConnectionStoppedLog>());
  // Queued behind the stop, so it must not show up in the records or in the collected events.
  logger->Log(Make<ConnectedLog>());
  StrellKroSftpClientLog::Events collected;
  // False means that the client has ended. The base 24000 is added to each event's number, so a
  // start, 701, becomes 24701.
  EXPECT_FALSE(sink.DrainClientLogs(24000, nullptr, &collected, true));
  EXPECT_EQ(sink.sent, (std::vector<std::string>{
                           "24701 SSH connection started. | ",
                           "24704 Connected to SSH server. | [parameters]; serverAddress=127.0.0.1:2222",
                           "24702 SSH connection stopped. | ",
                       }));
  EXPECT_EQ(collected.size(), 3u);
  EXPECT_TRUE(sink.ClientStopped());
  // The old logger still accepts events after the stop. It is the stopped flag that keeps this one
  // from being recorded.
  logger->Log(Make<ConnectionStartedLog>());
  EXPECT_FALSE(sink.DrainClientLogs(24000, nullptr, nullptr, true));
  EXPECT_EQ(sink.sent.size(), 3u);

  sink.NewLogger()->Log(Make<ConnectionStartedLog>());
  // The same start event now gives 11701, because the base is chosen per drain. The null third
  // argument means that the caller does not want the events back.
  EXPECT_TRUE(sink.DrainClientLogs(11000, nullptr, nullptr, false));
  EXPECT_EQ(sink.sent.back(), "11701 SSH connection started. | ");
}

// The jump host's connection shares the logger and may end (its tunnel
// refused) before the mount's connection reports the failed open: its stop
// is recorded but does not end the drain; the mount's own stop does.
TEST(KroSftpClientLog, JumpConnectionsStopDoesNotEndTheDrain) {
  RecordingLog sink(Owner());
  const RefPtr<StrellKroSftpSshLogger> logger = sink.GetLogger();
  // Only m_jump tells the jump host's events from the mount's, and their records look alike, as
  // the check of 11702 below shows.
  logger->Log(Make<DisconnectedLog>([](DisconnectedLog& e) { e.m_jump = true; }));
  logger->Log(Make<ConnectionStoppedLog>([](ConnectionStoppedLog& e) { e.m_jump = true; }));
  logger->Log(Make<ConnectFailedLog>([](ConnectFailedLog& e) { e.m_serverAddress.FromText(u"10.0.0.5", 22); }));
  EXPECT_TRUE(sink.DrainClientLogs(11000, nullptr, nullptr, false));
  ASSERT_EQ(sink.sent.size(), 3u);
  EXPECT_EQ(sink.sent[1], "11702 SSH connection stopped. | ");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(sink.sent[2].rfind("11202 Could not connect to SSH server. | [parameters]; serverAddress=10.0.0.5:22", 0),
            0u)
      << sink.sent[2];
  EXPECT_FALSE(sink.ClientStopped());
  // The same event without the jump mark. It adds the fourth record and ends the drain, so the
  // connected event queued after it is not counted.
  logger->Log(Make<ConnectionStoppedLog>());
  logger->Log(Make<ConnectedLog>());
  EXPECT_FALSE(sink.DrainClientLogs(11000, nullptr, nullptr, false));
  EXPECT_EQ(sink.sent.size(), 4u);
  EXPECT_TRUE(sink.ClientStopped());
}

// One row per case: the event, the failure flag, the record.
TEST(KroSftpClientLog, RecordOfEachEvent) {
  struct Case {
    const char* name;
    std::function<RefPtr<Log>()> make;
    // False means that no failure was reported yet, so a failed connect gets 11202; with true it
    // gets 11703. An event that is no failure has a 7xx code either way.
    bool failure;
    std::string record;
  };
  // In the expected text the sign after an item's name follows its kind: "=" for text, "#" for
  // numbers, "?" for booleans, and a trailing "/0x" for flags on the item.
  const Case cases[] = {
      {"connect failed, first failure",
       [] {
         return Make<ConnectFailedLog>([](ConnectFailedLog& e) {
           e.m_serverAddress.FromText(u"10.0.0.5", 22);
           // The proxy items are expected here only; the later failure below, which leaves this
           // unset, has none.
           e.m_viaProxy = true;
           e.m_proxyType = 1;
           e.m_proxyAddress.FromText(u"10.0.0.1", 1080);
           e.m_error.SetSystemError(WinApiError(u"connect()", 10061));
         });
       },
       false,
       "11202 Could not connect to SSH server. | [parameters]; serverAddress=10.0.0.5:22; proxyType=Socks5; "
       "proxyAddress=10.0.0.1:1080; [result]; type=WinApi; operation=connect(); code#10061; "
       "message=Connection refused"},
      {"connect failed, later failure",
       [] { return Make<ConnectFailedLog>([](ConnectFailedLog& e) { e.m_serverAddress.FromText(u"::1", 22); }); },
       true, "11703 Could not connect to SSH server. | [parameters]; serverAddress=[::1]:22"},
      {"version made safe",
       [] { return Make<VersionReceivedLog>([](VersionReceivedLog& e) { e.m_serverVersion = u"SSH-2.0-x\x01y"; }); },
       true, "11705 SSH server version received. | [parameters]; serverVersion=SSH-2.0-x?y"},
      {"key exchange without MAC and group",
       [] {
         return Make<KexDoneLog>([](KexDoneLog& e) {
           e.m_kexNumber = 2;
           e.m_kexAlg = u"curve25519-sha256";
           // An AEAD cipher authenticates by itself, so no MAC is negotiated. The MAC and group
           // names stay empty and the record leaves those items out instead of printing them
           // blank.
           e.m_cipherIn = e.m_cipherOut = u"aes128-gcm@openssh.com";
           e.m_comprIn = e.m_comprOut = u"none";
         });
       },
       true,
       "11708 SSH key exchange completed. | [parameters]; kexNr#2; kexAlg=curve25519-sha256; "
       "cipherAlgIn=aes128-gcm@openssh.com; cipherAlgOut=aes128-gcm@openssh.com; comprAlgIn=none; comprAlgOut=none"},
      {"disconnect reason out of range",
       [] { return Make<DisconnectedLog>([](DisconnectedLog& e) { e.m_reason = 9; }); }, true,
       "11711 SSH connection disconnected. | [parameters]; reason=Other"},
      {"undecodable host key without algorithm",
       [] {
         // No format is set, so there is no parameters group at all and the record goes straight
         // to the result.
         return Make<HkKeyDecodeFailedLog>(
             [](HkKeyDecodeFailedLog& e) { e.m_error.SetException(WStrException(SeqPtr<WCHAR>(u"bad blob"))); });
       },
       true, "11713 SSH host key could not be decoded. | [result]; type=Exception; message=bad blob"},
      {"undecodable host key naming its algorithm, first failure",
       [] { return Make<HkKeyDecodeFailedLog>([](HkKeyDecodeFailedLog& e) { e.m_format = u"ssh-ed25519"; }); },
       false, "11204 SSH host key could not be decoded. | [parameters]; alg=ssh-ed25519"},
      {"host key rejected", [] { return Make<HkKeyRejectedLog>(); }, false,
       "11205 SSH host key rejected. | [parameters]; reason=HostKeyNotRecognized"},
      {"partial success",
       [] {
         return Make<AuthFailureReceivedLog>([](AuthFailureReceivedLog& e) {
           e.m_userName = u"tester";
           e.m_auth = Password();
           // Turns the failure event into progress: the code is 725 even with the failure flag
           // false, where a plain rejection would give 206.
           e.m_partialSuccess = true;
           e.m_methodsRemaining = u"publickey";
           // Set to show that it does not reach the record.
           e.m_statusName = u"ignored";
         });
       },
       false,
       "11725 SSH user authentication attempt accepted; more authentication is required. | [parameters]; "
       "userName=tester; authType=Password; methodsRemaining=publickey"},
      {"rejected attempt, first failure",
       [] {
         return Make<AuthFailureReceivedLog>([](AuthFailureReceivedLog& e) {
           e.m_userName = u"tester";
           e.m_auth = RefPtr<Auth>(new KbdiAuth);
           e.m_methodsRemaining = u"password,keyboard-interactive";
           // The tab comes out as a space, and the item is marked with 0x40.
           e.m_statusMessage = u"try\tagain";
         });
       },
       false,
       "11206 SSH user authentication attempt rejected. | [parameters]; userName=tester; "
       "authType=KeyboardInteractive; methodsRemaining=password,keyboard-interactive; message=try again/0x40"},
      {"rejected attempt, later failure",
       [] { return Make<AuthFailureReceivedLog>([](AuthFailureReceivedLog& e) { e.m_userName = u"u"; }); }, true,
       "11724 SSH user authentication attempt rejected. | [parameters]; userName=u; methodsRemaining="},
      {"attempt not issued",
       [] {
         return Make<AuthAttemptFailedLog>([](AuthAttemptFailedLog& e) {
           e.m_userName = u"u";
           // Held by its concrete type so that the change flag can be set before it is passed on
           // as a plain Auth. With the flag the type reads PasswordChange instead of Password.
           RefPtr<PwdAuth> change(new PwdAuth);
           change->m_changePassword = true;
           e.m_auth = RefPtr<Auth>(change.Get());
           e.m_error = SftpError();
         });
       },
       true,
       "11722 SSH user authentication attempt could not be issued. | [parameters]; userName=u; "
       "authType=PasswordChange; [result]; type=Sftp; code=PermissionDenied; message=denied here"},
      {"stopped with standard-error bytes that are not UTF-8",
       [] {
         return Make<ConnectionStoppedLog>([](ConnectionStoppedLog& e) {
           RefPtr<QtBytes> b(new QtBytes);
           // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte (0x80 to
           // 0xBF). The whole message is then replaced by a fixed text, marked with 0x04.
           b->GetWritable().push_back(0xC3);
           b->GetWritable().push_back(0x28);
           e.m_error.SetStdErr(b);
         });
       },
       true,
       "11702 SSH connection stopped. | [result]; type=SshChannelStdErr; message=[error converting to Unicode]/0x04"},
      {"stopped after a refused channel",
       [] {
         return Make<ConnectionStoppedLog>([](ConnectionStoppedLog& e) {
           RefPtr<QtSshChannelOpenFailure> f(new QtSshChannelOpenFailure);
           f->m_reason = static_cast<SshChannelOpen>(2);
           e.m_error.SetChannelOpenFailure(f);
         });
       },
       true, "11702 SSH connection stopped. | [result]; type=SshChannelOpen; code=UnableToConnect"},
      {"authentication aborted",
       [] {
         return Make<AuthAbortedLog>([](AuthAbortedLog& e) {
           e.m_userName = u"u";
           e.m_reason = 3;
         });
       },
       true, "11729 SSH user authentication aborted. | [parameters]; userName=u; reason=NoSuitableAuthAvailable"},
      {"delegation rejected", [] { return Make<GmicDelegRejectedLog>(); }, true,
       "11719 SSH user authentication: GSSAPI delegation rejected. | "},
      {"elevation",
       [] {
         return Make<ElevatedLog>([](ElevatedLog& e) {
           e.m_request = 'y';
           e.m_elevated = true;
         });
       },
       true, "11730 SSH user authentication: elevation status received. | [parameters]; elevationPref=Yes; elevated?1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case, so that no state from one event can change the record of the next.
    RecordingLog sink(Owner());
    OwnPtr<KroLog> made;
    // The temporary reference to the event goes when this statement ends, so the record read below
    // cannot rely on the caller keeping the event. The assertion also guards the dereference of
    // made.
    ASSERT_TRUE(sink.CreateKroLog(11000, c.failure, c.make().GetRef(), nullptr, &made));
    EXPECT_EQ(RecordingLog::Line(*made), c.record);
  }
  RecordingLog sink(Owner());
  OwnPtr<KroLog> none;
  // An event that makes no record is reported by false, with the output pointer left empty.
  EXPECT_FALSE(sink.CreateKroLog(11000, true, Make<ExtensionsLog>().GetRef(), nullptr, &none));
  EXPECT_FALSE(none);
}

// The key the server sent, received or rejected, with its algorithm and its
// fingerprint in the form a HostKeyPrint value takes ("SHA256:..."), so that
// it can be compared with the setting and pasted into it.
TEST(KroSftpClientLog, HostKeyRecordsNameTheKeyAsTheSettingDoes) {
  for (const char* kind : {"ed25519", "ecdsa256", "rsa2048"}) {
    SCOPED_TRACE(kind);
    const keygen::Key& k = keygen::Get(kind);
    ASSERT_FALSE(k.blob.empty());
    uint64_t info = 0;
    RefPtr<SshKeys::HostKey> key(new SshKeys::HostKey(
        u"h", 22, SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(k.blob.data()), k.blob.size()), info));
    // Taken from the key object, so this checks that the record agrees with the key and not a
    // fixed spelling. Bits and fingerprint come from the keygen table instead.
    const std::string alg = N(key->GetInfoString(1).AsSeq());
    const std::string items = "alg=" + alg + "; bits#" + std::to_string(k.bits) + "; sha256=SHA256:" + k.fingerprint;
    RecordingLog sink(Owner());
    OwnPtr<KroLog> rejected, received;
    // A rejection puts its reason before the key's items; the received record below has the same
    // items without a reason.
    ASSERT_TRUE(sink.CreateKroLog(
        11000, false, Make<HkKeyRejectedLog>([&](HkKeyRejectedLog& e) { e.m_hostKey = key; }).GetRef(), nullptr,
        &rejected));
    EXPECT_EQ(RecordingLog::Line(*rejected),
              "11205 SSH host key rejected. | [parameters]; reason=HostKeyNotRecognized; " + items);
    ASSERT_TRUE(sink.CreateKroLog(
        11000, true, Make<HkKeyReceivedLog>([&](HkKeyReceivedLog& e) { e.m_hostKey = key; }).GetRef(), nullptr,
        &received));
    EXPECT_EQ(RecordingLog::Line(*received), "11714 SSH host key received. | [parameters]; " + items);
  }
}

// A summary holds each event as a detail group, closed with the groups it
// opened (parameters, a result), so that details stand side by side; one
// without any event is not sent.
TEST(KroSftpClientLog, SummaryOfEvents) {
  RecordingLog sink(Owner());
  // The only event here makes no record, so the summary would have no details and is dropped.
  sink.LogClientSummary(92200, 11000, nullptr, {Make<ExtensionsLog>()}, false, -1);
  EXPECT_TRUE(sink.sent.empty());
  RefPtr<Log> started = Make<ConnectionStartedLog>();
  // Fixed times make the expected text exact.
  started->m_time = 1234;
  RefPtr<Log> failed = Make<ConnectFailedLog>([](ConnectFailedLog& e) { e.m_serverAddress.FromText(u"10.1.1.1", 22); });
  failed->m_time = 5678;
  RefPtr<Log> again = Make<ConnectFailedLog>([](ConnectFailedLog& e) {
    e.m_serverAddress.FromText(u"10.1.1.2", 22);
    e.m_error = SftpError();
  });
  again->m_time = 9999;
  // The extensions event in the middle leaves no gap: the details go from 11701 straight to 11202.
  sink.LogClientSummary(92200, 11000, nullptr, {started, Make<ExtensionsLog>(), failed, again}, false, 6);
  ASSERT_EQ(sink.sent.size(), 1u);
  const std::string body = sink.sent[0].substr(sink.sent[0].find(" | "));
  // The comparison stops where the third detail begins. That one carries a result group and is
  // checked only through the bracket count and the ending below.
  EXPECT_EQ(body.substr(0, body.find("; [detail]/0x08; time@9999")),
            " | [parameters]; sftpVersion#6; [/]; [details]/0x08; [detail]/0x08; time@1234; code#11701; "
            "desc=SSH connection started.; [/]; [detail]/0x08; time@5678; code#11202; "
            "desc=Could not connect to SSH server.; [parameters]; serverAddress=10.1.1.1:22; [/]; [/]");
  // Every group is closed: the last detail's, the details group's.
  int depth = 0;
  // Each "[" counts as an opening, +1, unless it starts "[/]", which counts -1. This holds only
  // while no item text contains a bracket, so an IPv6 address, written as [::1]:22, would upset
  // the count.
  for (size_t at = 0; (at = body.find('[', at)) != std::string::npos; ++at) depth += body.compare(at, 3, "[/]") ? 1 : -1;
  EXPECT_EQ(depth, 0) << body;
  EXPECT_EQ(body.substr(body.size() - 8), "[/]; [/]") << body;
}

// The parameters record follows a start once; a reconnection to the same
// server with the same algorithms writes nothing, a new cipher writes it
// again; a failed start clears what was saved.
TEST(KroSftpClientLog, ConnectionParametersOnlyWhenChanged) {
  RecordingLog sink(Owner());
  // Plays one connection up to the point where the parameters record is due. All calls share the
  // sink and its logger, so each is compared with what the previous one saved.
  auto connect = [&](const char16_t* version, const char16_t* cipher) {
    sink.GetLogger()->Log(Make<VersionReceivedLog>([&](VersionReceivedLog& e) { e.m_serverVersion = version; }));
    sink.GetLogger()->Log(Make<KexDoneLog>([&](KexDoneLog& e) {
      e.m_kexAlg = u"curve25519-sha256";
      e.m_cipherIn = e.m_cipherOut = cipher;
    }));
    sink.DrainClientLogs(11000, nullptr, nullptr, true);
    // Drops the records the drain itself made, so that only the parameters record, if there is
    // one, is returned.
    sink.sent.clear();
    sink.LogConnectionParams(nullptr);
    // Returned by value, so a result stays intact when the next call clears the list.
    return sink.sent;
  };
  std::vector<std::string> first = connect(u"SSH-2.0-OpenSSH_9.2", u"aes128-ctr");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].substr(0, 6), "93000 ");
  EXPECT_NE(first[0].find("code#24705; desc=SSH server version received.; [parameters]; "
                          "serverVersion=SSH-2.0-OpenSSH_9.2; [/]"),
            std::string::npos)
      << first[0];
  EXPECT_NE(first[0].find("code#24708"), std::string::npos);
  EXPECT_TRUE(connect(u"ssh-2.0-openssh_9.2", u"aes128-ctr").empty());  // the case does not count
  // The version matches the saved one again, so the cipher alone causes this record.
  std::vector<std::string> changed = connect(u"SSH-2.0-OpenSSH_9.2", u"aes256-ctr");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_NE(changed[0].find("cipherAlgIn=aes256-ctr"), std::string::npos);

  // After a failed start the saved events are gone: the same server is
  // reported again.
  sink.record.Clear();
  // Same version and cipher as in the call before. Without the Clear this would return nothing.
  EXPECT_EQ(connect(u"SSH-2.0-OpenSSH_9.2", u"aes256-ctr").size(), 1u);
}
