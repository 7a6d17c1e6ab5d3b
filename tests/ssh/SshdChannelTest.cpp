// Channels to a real OpenSSH sshd on 127.0.0.1 after a public-key login
// through the whole session graph with the connection component: "exec"
// channels that echo data through cat (SHA-256 compared both ways) with
// standard error, end of file and exit status; fifty channels at once; the
// server's keep-alive requests answered while the client is idle; the
// server's host-key announcement handed to the host-keys handler. Tunnels
// through sshd: a socket-mode initiator to an echo server, "forwarded-tcpip"
// channels after "tcpip-forward" answered by a responder that connects
// directly or through a SOCKS5 proxy, and a second session that reaches
// sshd through a handle-mode tunnel of the first (as a jump host does).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cryptopp/sha.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/wait.h>

#include "ssh/connection/StrellSshChannel.h"
#include "ssh/connection/StrellSshClientChannel.h"
#include "sftp/messages/QtSftpStat.h"
#include "ssh/client/StrellSftpClientStarter.h"
#include "ssh/connection/StrellSshTunnelInitiator.h"
#include "ssh/connection/StrellSshTunnelResponder.h"
#include "ssh/messages/QtSshAddRemoteChannelFactory.h"
#include "ssh/messages/QtSshSendRequest.h"
#include "platform/Pipe.h"
#include "tests/ssh/TcpPeers.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/SshClientLogin.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"

using namespace logintest;
using namespace SshClient;

namespace {

// Upper bound for the payload of one data message from NextChunk. At this size 64 MiB goes out as
// 2048 messages.
constexpr uint64_t kChunk = 32 * 1024;

// Looks up the effective uid and falls back to "root" when it has no passwd entry.
std::string ProcessUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

// Two lower-case digits per byte. Iterating as unsigned char keeps c >> 4 within 0 to 15 for bytes
// above 127 too, so 0xAF gives "af".
std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// An empty string gives a QtBytes of size zero, not a null reference. The copy is skipped then
// because there is nothing to point at.
RefPtrConst<QtBytes> ToBytes(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().resize(s.size());
  if (!s.empty()) memcpy(b->GetWritable().p_, s.data(), s.size());
  return RefPtrConst<QtBytes>(b.Get());
}

// Encodes an SSH string: a four-byte length, high byte first, then the bytes. "cat" becomes 00 00
// 00 03 63 61 74.
std::string Str(const std::string& s) {
  std::string out(4, '\0');
  const uint32_t n = static_cast<uint32_t>(s.size());
  out[0] = char(n >> 24);
  out[1] = char(n >> 16);
  out[2] = char(n >> 8);
  out[3] = char(n);
  return out + s;
}

// What one exec channel did and saw.
struct ExecResult {
  // The tests poll done, which is set after the other results: by Finish once both digests are
  // stored, or by a refused open, which fills in failure and leaves the digests empty.
  bool opened = false, execOk = false, eof = false, closed = false, done = false;
  uint64_t sent = 0, received = 0;
  std::string sentSha, receivedSha, stderrText, failure;
  // Stays -1 until an "exit-status" request arrives, so a command that never reported differs from
  // one that ended with 0.
  int64_t exitStatus = -1;
};

// Runs a command in a "session" channel, writes `total` pseudo-random bytes
// to it (then EOF) and reads what comes back, hashing both streams.
class ExecChannel : public StrellSshChannel {
 public:
  // The generator state must not be zero, because shifts and xors of zero stay zero; seed | 1
  // rules that out. Seeds 78 and 79 therefore both start from 79 and give the same byte sequence.
  ExecChannel(std::string command, uint64_t total, uint64_t seed, std::shared_ptr<ExecResult> r)
      : m_command(std::move(command)), m_total(total), m_state(seed | 1), m_r(std::move(r)) {}

  // One loop does both directions: it empties the incoming ports, ends if the peer has closed,
  // sends until the data port is full, then sleeps. Sending must not block here, because the
  // command echoes while it still reads and its output has to be taken in meanwhile.
  void RunChannel() override {
    StrellCtlST* ctl = GetController();
    RefPtr<QtSshChannelOpen> open(new QtSshChannelOpen);
    open->m_type = RefPtrConst<QtStr>(new QtStr(u"session"));
    open->m_data = ToBytes("");
    PutQuantum(m_outOpen, open);
    bool closeOut = false, eofOut = false;
    // The same list serves for draining and for waiting, so whatever can wake the loop is also
    // consumed by it.
    InPort* ins[] = {&m_inOpenCfm, &m_inOpenFailure, &m_inData, &m_inEof, &m_inClose, &m_inRequest, &m_inResponse};
    const uint64_t nIns = sizeof ins / sizeof ins[0];
    RefPtr<QtSshChannelData> pending;
    for (;;) {
      while (RefPtr<Quantum> q = ctl->GetQuantum(ins, nIns)) {
        // The command goes out only after the confirmation, since a channel request is addressed
        // to the channel number the peer assigns there. Its payload is the command as one SSH
        // string.
        if (q.DynCast<QtSshChannelOpenCfm>()) {
          m_r->opened = true;
          RefPtr<QtSshRequest> exec(new QtSshRequest(RefPtrConst<QtStr>(new QtStr(W("exec").AsSeq())),
                                                     ToBytes(Str(m_command))));
          PutQuantum(m_outRequest, exec);
        } else if (QtSshChannelOpenFailure* f = q.DynCast<QtSshChannelOpenFailure>()) {
          m_r->failure = "open failed: " + N(f->m_descUnsanitized ? f->m_descUnsanitized->AsSeq() : SeqPtr<WCHAR>());
          m_r->done = true;
          return;
        } else if (QtSshResponse* resp = q.DynCast<QtSshResponse>()) {
          // Until this is true the sending part below is skipped. A refused exec thus sends
          // neither data nor EOF, and the loop just waits for the peer to close.
          m_r->execOk = resp->m_success;
          if (!resp->m_success) m_r->failure = "exec refused";
        } else if (QtSshChannelData* d = q.DynCast<QtSshChannelData>()) {
          const SeqPtr<unsigned char> b = d->m_data->GetData();
          // Only normal data is hashed and counted in received; data of another type is collected
          // as text, so stderr output cannot disturb the comparison of the echoed stream.
          if (d->m_type == SshDataType::Normal) {
            m_in.Update(b.data(), b.size());
            m_r->received += b.size();
          } else {
            m_r->stderrText.append(reinterpret_cast<const char*>(b.data()), b.size());
          }
        } else if (q.DynCast<QtEof>()) {
          m_r->eof = true;
        } else if (QtSshRequest* r = q.DynCast<QtSshRequest>()) {
          const SeqPtr<unsigned char> b = r->m_data ? r->m_data->GetData() : SeqPtr<unsigned char>();
          // The payload is a 32-bit number, high byte first: 00 00 00 07 gives 7. It is put
          // together in 64 bits, so even large values stay positive and cannot be mistaken for the
          // initial -1. Shorter payloads are ignored.
          if (N(r->m_name->AsSeq()) == "exit-status" && b.size() >= 4)
            m_r->exitStatus = (int64_t(b[0]) << 24) | (int64_t(b[1]) << 16) | (int64_t(b[2]) << 8) | int64_t(b[3]);
          // What the channel does not know it refuses (sshd's keep-alive
          // on an open channel among them).
          if (r->m_wantReply && !closeOut)
            PutQuantum(m_outResponse, RefPtr<QtSshResponse>(new QtSshResponse(false, ToBytes(""))));
        } else if (IsQtSshChannelClose(q.Get())) {
          // Only noted here; the drain loop goes on until the ports are empty, so data and the
          // exit status still queued are counted before the channel finishes.
          m_r->closed = true;
        }
      }
      // SSH wants a CLOSE from both sides, so the peer's is answered before the digests are made.
      // Data not yet sent at this point is dropped.
      if (m_r->closed) {
        if (!closeOut) PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
        Finish();
        return;
      }
      // Set only when the data port refused a chunk. It decides below whether EOF may go out and
      // what the loop waits for.
      OutPort* blocked = nullptr;
      if (m_r->execOk) {
        // sent grows when a chunk is generated, not when the port takes it. With the last chunk
        // refused, sent already equals m_total; the test of pending keeps the loop going, or EOF
        // would overtake that chunk.
        while (m_r->sent < m_total || pending) {
          if (!pending) pending = NextChunk();
          // A refused chunk stays in pending and is offered again unchanged. Its bytes are already
          // in the hash and the generator has moved on, so it can be neither dropped nor generated
          // anew.
          if (!ctl->TryPutQuantum(&m_outData, pending)) {
            blocked = &m_outData;
            break;
          }
          pending.Reset();
        }
        // Runs once everything has been accepted, and only once, although the loop comes past here
        // on later wake-ups. With a total of 0, EOF follows the accepted exec directly.
        if (!blocked && !eofOut) {
          PutQuantum(m_outEof, RefPtr<QtEof>(new QtEof));
          eofOut = true;
        }
      }
      // The data port joins the wait only while a chunk is held back. Without it the rest would
      // move on only when something happened to arrive.
      ctl->WaitInPort(ins, nIns, nullptr, 0, blocked ? &blocked : nullptr, blocked ? 1 : 0);
    }
  }

 private:
  // Makes the next chunk and at once advances the generator, the digest and sent, so every chunk
  // returned must be delivered exactly once and in order. For 263144 bytes it yields eight chunks
  // of 32768 and one of 1000.
  RefPtr<QtSshChannelData> NextChunk() {
    const uint64_t n = m_total - m_r->sent < kChunk ? m_total - m_r->sent : kChunk;
    RefPtr<QtBytes> b(new QtBytes);
    datavect<unsigned char>& w = b->GetWritable();
    w.resize(n);
    // Each xorshift step supplies eight bytes, lowest first. The inner bound cuts off the last
    // step: for n = 12, the second step gives only four bytes.
    for (uint64_t i = 0; i < n; i += 8) {
      m_state ^= m_state << 13;
      m_state ^= m_state >> 7;
      m_state ^= m_state << 17;
      for (uint64_t k = 0; k < 8 && i + k < n; ++k) w.p_[i + k] = static_cast<unsigned char>(m_state >> (8 * k));
    }
    m_out.Update(w.p_, n);
    m_r->sent += n;
    return RefPtr<QtSshChannelData>(new QtSshChannelData(RefPtrConst<QtBytes>(b.Get())));
  }

  // Final also restarts the hash objects, so this may run only once per channel. A stream without
  // any bytes still gets the 64-digit digest of empty input, not an empty string.
  void Finish() {
    std::string a(32, '\0'), b(32, '\0');
    m_out.Final(reinterpret_cast<unsigned char*>(&a[0]));
    m_in.Final(reinterpret_cast<unsigned char*>(&b[0]));
    m_r->sentSha = Hex(a);
    m_r->receivedSha = Hex(b);
    m_r->done = true;
  }

  std::string m_command;
  uint64_t m_total;
  uint64_t m_state;
  std::shared_ptr<ExecResult> m_r;
  CryptoPP::SHA256 m_out, m_in;
};

// Carries the parameters until the channel is wanted. All channels from one factory would write to
// the same ExecResult, so each open gets a factory of its own.
class ExecFactory : public SshLocalChannelFactory {
 public:
  ExecFactory(std::string command, uint64_t total, uint64_t seed, std::shared_ptr<ExecResult> r)
      : m_command(std::move(command)), m_total(total), m_seed(seed), m_r(std::move(r)) {}
  OwnPtr<StrellComponent> CreateChannel() override {
    return OwnPtr<StrellComponent>(new ExecChannel(m_command, m_total, m_seed, m_r));
  }
  std::string m_command;
  uint64_t m_total, m_seed;
  std::shared_ptr<ExecResult> m_r;
};

// Hands over the request without waiting for the command; success and failure show up only in r.
// Callers follow it with WaitUntil on r->done.
void StartExec(LoginSession& s, const std::string& command, uint64_t total, uint64_t seed,
               const std::shared_ptr<ExecResult>& r) {
  s.PutQuantum(s.m_outSendChannelOpen, RefPtr<QtSshSendChannelOpen>(new QtSshSendChannelOpen(
                                           RefPtr<SshLocalChannelFactory>(new ExecFactory(command, total, seed, r)))));
}

// Waits on the session's fiber until done() or the deadline; errors that
// reach the session end the wait too.
bool WaitUntil(LoginSession& s, const std::function<bool()>& done, uint64_t ms, std::string& errors) {
  // errors is both input and output: text is appended, and a string that already holds some makes
  // a wait fail at its first check. A test that waits twice with one string thus carries an early
  // error into the second wait.
  StrellCtlST& ctl = *s.GetController();
  const uint64_t deadline = GetTickCount64() + ms;
  InPort* errs[] = {&s.m_inChannelError, &s.m_inRequestHandlerError, &s.m_inDisconnectTimeoutError};
  // The condition is checked before the ports and the clock, so a condition that already holds
  // gives true even if errors are queued or the time is up.
  while (!done()) {
    while (RefPtr<Quantum> q = ctl.GetQuantum(errs, 3))
      if (QtError* e = q.DynCast<QtError>()) errors += ErrorText(*e) + "; ";
    if (!errors.empty() || GetTickCount64() >= deadline) return false;
    // done() depends on flags set by other fibers or threads, which do not signal these three
    // ports. The timer ends each wait after about 20 ms so that the condition and the deadline are
    // looked at again.
    ctl.AddTimerIn(20, TimerType::Hard);
    ctl.WaitInPort(errs, 3);
  }
  return true;
}

class SshdChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, which is why this is a writable array. On
    // failure m_dir stays empty, and TearDown then skips the removal.
    char t[] = "/tmp/kro-chan-XXXXXX";
    m_dir = mkdtemp(t) ? t : "";
    m_key = MakeTestKeypair(u"ssh-ed25519");
    // The temporary stream closes at the end of the statement, so the key line is on disk before
    // sshd is started.
    std::ofstream(m_dir + "/authorized_keys") << m_key.authorizedLine << "\n";
  }
  void TearDown() override {
    if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
  }
  // SHLVL=1: the user's shell, started by sshd for each command, skips the
  // user's ~/.bashrc (whose start-up time is the machine's, not ours).
  bool StartSshd(const std::string& extra = std::string()) {
    // sshd takes the first value it finds for most keywords, so extra can add settings but not
    // replace the two set here. Each line in it needs its own newline.
    return m_sshd.Start("AuthorizedKeysFile " + m_dir + "/authorized_keys\nSetEnv SHLVL=1\n" + extra);
  }
  // Call this after StartSshd, because the port and the pinned host key are read from the running
  // server. The connection component is switched on since the channel tests send their opens
  // through it.
  LoginSetup Setup(const std::string& cipher = "aes128-ctr") {
    RefPtr<Settings> settings =
        LoginSettings(ProcessUser(), {RefPtr<Auth>(new PkKeypairAuth({2, 1}, m_key.keypair, false))});
    LoginSetup s;
    s.port = m_sshd.Port();
    s.pinnedBlob = m_sshd.HostKeyBlob("ed25519");
    s.settings = settings;
    s.cipher = cipher;
    s.connection = true;
    return s;
  }
  std::string m_dir;
  TestKeypair m_key;
  sshdpeer::Sshd m_sshd;
};

TEST_F(SshdChannel, ExecCatEchoes64MiBWithStderrEofAndExitStatus) {
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  for (const char* cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
    SCOPED_TRACE(cipher);
    // The result is shared with the channel, which holds its own reference and so can still write
    // to it if the wait below gives up early.
    auto r = std::make_shared<ExecResult>();
    std::string errors;
    bool finished = false;
    LoginSetup s = Setup(cipher);
    s.afterLogin = [&](LoginSession& session) {
      // cat ends only when EOF reaches it, so the stderr line and the status prove that EOF got
      // through. Status 7 differs from both 0 and the initial -1.
      StartExec(session, "cat; echo stderr-line >&2; exit 7", 64ull << 20, 0x1234567, r);
      finished = WaitUntil(session, [&] { return r->done; }, 120000, errors);
    };
    const LoginOutcome o = RunLogin(s);
    ASSERT_TRUE(o.success) << o.Trace();
    EXPECT_TRUE(finished) << errors << " sent " << r->sent << " received " << r->received;
    EXPECT_EQ(r->failure, "");
    EXPECT_EQ(r->sent, 64ull << 20);
    EXPECT_EQ(r->received, 64ull << 20);
    EXPECT_EQ(r->receivedSha, r->sentSha);
    // sshd running in the foreground with -e adds its own debug lines.
    EXPECT_EQ(r->stderrText.substr(r->stderrText.size() < 12 ? 0 : r->stderrText.size() - 12), "stderr-line\n");
    EXPECT_TRUE(r->eof);
    EXPECT_EQ(r->exitStatus, 7);
  }
}

TEST_F(SshdChannel, FiftyChannelsAtOnce) {
  // sshd allows ten sessions per connection by default, which would refuse most of the fifty.
  if (!StartSshd("MaxSessions 64\n")) KRO_PEER_MISSING(m_sshd.Why());
  std::vector<std::shared_ptr<ExecResult>> results;
  std::string errors;
  bool finished = false;
  LoginSetup s = Setup();
  s.afterLogin = [&](LoginSession& session) {
    for (int i = 0; i < 50; ++i) {
      results.push_back(std::make_shared<ExecResult>());
      // The lengths differ by 1000 bytes from one channel to the next, so data delivered to the
      // wrong channel shows up in the counts and digests.
      StartExec(session, "cat", 256 * 1024 + i * 1000, 77 + i, results.back());
    }
    finished = WaitUntil(
        session,
        [&] {
          // A channel whose open was refused counts as done too; its failure text is checked after
          // the login.
          for (const auto& r : results)
            if (!r->done) return false;
          return true;
        },
        120000, errors);
  };
  const LoginOutcome o = RunLogin(s);
  ASSERT_TRUE(o.success) << o.Trace();
  EXPECT_TRUE(finished) << errors;
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i]->failure, "");
    EXPECT_EQ(results[i]->received, 256 * 1024 + i * 1000);
    EXPECT_EQ(results[i]->receivedSha, results[i]->sentSha);
    EXPECT_EQ(results[i]->exitStatus, 0);
  }
}

TEST_F(SshdChannel, ServerKeepAliveAndHostKeysAnnouncement) {
  // sshd asks every second whether the client lives and gives up after
  // three unanswered requests (slack for a loaded machine).
  if (!StartSshd("ClientAliveInterval 1\nClientAliveCountMax 3\n")) KRO_PEER_MISSING(m_sshd.Why());
  std::vector<std::string> announced;
  std::string errors;
  auto r = std::make_shared<ExecResult>();
  bool finished = false;
  // Declared outside the callbacks because the port is made before the login and read after it.
  std::unique_ptr<StrellComponent::AutoInPort<QtSshRequest>> hostKeys;
  LoginSetup s = Setup();
  // sshd sends the announcement right after authentication, so a handler installed only in
  // afterLogin could come too late.
  s.beforeLogin = [&](LoginSession& session) {
    // Nobody reads this port until the idle period is over, so it must be able to hold whatever
    // comes in without stalling the sender.
    hostKeys.reset(new StrellComponent::AutoInPort<QtSshRequest>(&session, QuantaStore::kNeverFull));
    RefPtr<QtOutPort<QtSshRequest>> port(new QtOutPort<QtSshRequest>);
    StrellLinks l;
    l.Add(port.Get(), hostKeys.get());
    session.GetController()->AddLinks(l);
    session.PutQuantum(session.m_outAddRequestHandlerFactory,
                       RefPtr<QtSshAddRequestHandlerFactory>(new QtSshAddRequestHandlerFactory(
                           RefPtr<SshRequestHandlerFactory>(new StrellSshClientHostKeysRequest::HandlerFactory(port)))));
  };
  s.afterLogin = [&](LoginSession& session) {
    StrellCtlST& ctl = *session.GetController();
    // Idle for four keep-alive intervals, then a channel still works.
    const uint64_t until = GetTickCount64() + 5000;
    // The condition is the clock itself, so this is a pause that still notices errors. The limit
    // of 6000 ms lies beyond the 5000 ms pause, and an error that ends it early also fails the
    // next wait.
    WaitUntil(session, [&] { return GetTickCount64() >= until; }, 6000, errors);
    InPort* in = hostKeys.get();
    while (RefPtr<Quantum> q = ctl.GetQuantum(&in, 1)) {
      QtSshRequest* req = q.DynCast<QtSshRequest>();
      // Recorded as name, then + or - for whether a reply is wanted, then the payload size in
      // bytes.
      announced.push_back(N(req->m_name->AsSeq()) + (req->m_wantReply ? "+" : "-") +
                          std::to_string(req->m_data ? req->m_data->GetData().size() : 0));
    }
    // With nothing to send, EOF goes out as soon as exec is accepted. The output "alive" plus
    // newline makes the 6 bytes expected below.
    StartExec(session, "echo alive", 0, 1, r);
    finished = WaitUntil(session, [&] { return r->done; }, 20000, errors);
    // The port was built on this session, so it is destroyed while the session still exists; left
    // to the outer variable it would outlive it.
    hostKeys.reset();
  };
  const LoginOutcome o = RunLogin(s);
  ASSERT_TRUE(o.success) << o.Trace();
  EXPECT_TRUE(finished) << errors << "\n" << m_sshd.Log();
  EXPECT_EQ(r->exitStatus, 0);
  EXPECT_EQ(r->received, 6u);
  EXPECT_EQ(m_sshd.Log().find("Timeout, client not responding"), std::string::npos);
  // sshd logs each answer it got to its keep-alive.
  const std::string log = m_sshd.Log();
  // Counts matches in the log, moving on one character each time. The check asks for a minimum
  // because the exact number depends on timing.
  size_t answers = 0;
  for (size_t at = log.find("for keepalive"); at != std::string::npos; at = log.find("for keepalive", at + 1)) ++answers;
  EXPECT_GE(answers, 2u) << log;
  // The announcement lists sshd's three host keys (each a string).
  ASSERT_EQ(announced.size(), 1u) << m_sshd.Log();
  // The prefix is 24 characters long, its final - meaning that no reply was wanted. The rest is
  // the payload size.
  EXPECT_EQ(announced[0].substr(0, 24), "hostkeys-00@openssh.com-");
  // The 12 stands for three length fields of four bytes, one in front of each key blob.
  const size_t blobs = m_sshd.HostKeyBlob("ed25519").size() + m_sshd.HostKeyBlob("ecdsa").size() +
                       m_sshd.HostKeyBlob("rsa").size() + 12;
  EXPECT_EQ(announced[0].substr(24), std::to_string(blobs));
}

// --- tunnels ---------------------------------------------------------------------

// What a tunnel end point saw of its own life.
struct TunnelLog {
  // The flags are atomic because they can be polled while the tunnel runs. The strings are plain
  // and are written after connected is set, so that flag does not announce them; the tests read
  // them once RunLogin has returned.
  std::atomic<bool> opened{false}, refused{false}, connected{false}, connectFailed{false};
  std::string tunnelAddress, origin, target;
};

// Adds nothing to the base class but a record of how the open ended, so a test can wait for either
// outcome.
class LoggedInitiator : public StrellSshTunnelInitiator {
 public:
  explicit LoggedInitiator(std::shared_ptr<TunnelLog> log)
      : StrellSshTunnelInitiator(u"direct-tcpip"), m_log(std::move(log)) {}
  void OnChannelOpened() override { m_log->opened = true; }
  void OnChannelOpenFailed(const RefPtr<QtSshChannelOpenFailure>&) override { m_log->refused = true; }
  std::shared_ptr<TunnelLog> m_log;
};

// Holds a component built beforehand and gives it away at the first call, so one factory serves
// exactly one open.
class InitiatorFactory : public SshLocalChannelFactory {
 public:
  explicit InitiatorFactory(OwnPtr<StrellComponent> c) : m_c(std::move(c)) {}
  OwnPtr<StrellComponent> CreateChannel() override { return std::move(m_c); }
  OwnPtr<StrellComponent> m_c;
};

// Takes ownership of t. Its socket or handles must be set before the call, and the caller should
// not touch it afterwards.
void OpenTunnel(LoginSession& s, StrellSshTunnelInitiator* t) {
  s.PutQuantum(s.m_outSendChannelOpen, RefPtr<QtSshSendChannelOpen>(new QtSshSendChannelOpen(
                                           RefPtr<SshLocalChannelFactory>(new InitiatorFactory(OwnPtr<StrellComponent>(t))))));
}

FwdEndpoint Endpoint(const char16_t* host, uint32_t port) {
  FwdEndpoint e;
  e.m_address.FromText(SeqPtr<WCHAR>(host), 0);
  // Set after the text has been parsed, so the given port is the one that remains in the address.
  e.m_address.m_port = port;
  return e;
}

TEST_F(SshdChannel, SocketModeInitiatorCarries16MiBBothWays) {
  tcppeers::EchoServer echo;
  ASSERT_TRUE(echo.Ok());
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  uint16_t listenPort = 0;
  // The socket listens before the client thread starts, so the client's connection can wait in the
  // backlog until the login is through and afterLogin accepts it.
  const int listenFd = tcppeers::ListenLoopback(&listenPort);
  ASSERT_GE(listenFd, 0);
  tcppeers::Exchange x;
  std::atomic<bool> talked{false};
  std::thread client([&] {
    x = tcppeers::TalkTo(listenPort, 16ull << 20, 0x5eed);
    // Set after x is complete; the join below makes x readable for the checks in any case.
    talked = true;
  });
  auto log = std::make_shared<TunnelLog>();
  std::string errors;
  bool finished = false;
  LoginSetup s = Setup("aes128-gcm@openssh.com");
  s.afterLogin = [&](LoginSession& session) {
    const int fd = tcppeers::AcceptNonBlocking(listenFd);
    auto* t = new LoggedInitiator(log);
    t->SetSocket(QtSocket::Create(static_cast<SOCKET>(fd)), Endpoint(u"127.0.0.1", 40000),
                 Endpoint(u"127.0.0.1", listenPort).m_address, Endpoint(u"127.0.0.1", echo.Port()));
    OpenTunnel(session, t);
    finished = WaitUntil(session, [&] { return talked.load(); }, 120000, errors);
  };
  const LoginOutcome o = RunLogin(s);
  client.join();
  tcppeers::Close(listenFd);
  ASSERT_TRUE(o.success) << o.Trace();
  EXPECT_TRUE(finished) << errors;
  EXPECT_TRUE(log->opened);
  EXPECT_EQ(x.error, "");
  EXPECT_EQ(x.sent, 16ull << 20);
  EXPECT_EQ(x.received, 16ull << 20);
  EXPECT_EQ(x.receivedSha, x.sentSha);
  EXPECT_EQ(echo.Accepted(), 1);
}

TEST_F(SshdChannel, DirectTcpipRefusedByServerEndsQuietly) {
  // Logins are unaffected by this setting, so only the tunnel's open is refused.
  if (!StartSshd("AllowTcpForwarding no\n")) KRO_PEER_MISSING(m_sshd.Why());
  auto log = std::make_shared<TunnelLog>();
  std::string errors;
  LoginSetup s = Setup();
  s.afterLogin = [&](LoginSession& session) {
    HANDLE r1, w1, r2, w2;
    // Two pipes stand in for the local peer. The tunnel gets r1 to read from and w2 to write to,
    // while the test keeps w1 and r2. A failed ASSERT in here leaves only the lambda, not the
    // test.
    ASSERT_TRUE(CreatePipe(&r1, &w1, nullptr, 0));
    ASSERT_TRUE(CreatePipe(&r2, &w2, nullptr, 0));
    auto* t = new LoggedInitiator(log);
    t->SetHandles(QtHandle::Create(r1), QtHandle::Create(w2), Endpoint(u"127.0.0.1", 9));
    OpenTunnel(session, t);
    WaitUntil(session, [&] { return log->refused.load(); }, 20000, errors);
    // The test's ends stay open until the wait is over, so it is not an end of stream on the pipes
    // that ends the tunnel first.
    CloseHandle(w1);
    CloseHandle(r2);
  };
  const LoginOutcome o = RunLogin(s);
  ASSERT_TRUE(o.success) << o.Trace();
  EXPECT_TRUE(log->refused);
  EXPECT_FALSE(log->opened);
  // A refusal is no error of the channel.
  EXPECT_EQ(errors, "");
}

class LoggedResponder : public StrellSshTunnelResponder {
 public:
  explicit LoggedResponder(std::shared_ptr<TunnelLog> log)
      : StrellSshTunnelResponder(u"forwarded-tcpip", 0, 0), m_log(std::move(log)) {}
  void OnConnected() override {
    m_log->connected = true;
    m_log->tunnelAddress = N(m_tunnelAddress.ToTextWithPort().AsSeq());
    // Recorded without its port, unlike the other two addresses, because the connecting client's
    // port is picked by the system and cannot be predicted.
    m_log->origin = N(m_origin.m_address.ToText().AsSeq());
    m_log->target = N(m_target.m_address.ToTextWithPort().AsSeq());
  }
  void OnConnectFailed(const RefPtr<QtError>&) override { m_log->connectFailed = true; }
  std::shared_ptr<TunnelLog> m_log;
};

// Answers "forwarded-tcpip" opens with a responder that connects to the
// target, directly or through a SOCKS5 proxy.
class ResponderFactory : public SshRemoteChannelFactory {
 public:
  bool HandlesOpen(const QtSshChannelOpen& open) const override {
    return open.m_type && N(open.m_type->AsSeq()) == "forwarded-tcpip";
  }
  // Runs when an open arrives, not when the factory is registered, so it uses the values
  // m_proxyPort and m_log have at that moment. The test changes them between connections to switch
  // from direct to proxied.
  OwnPtr<StrellComponent> CreateChannel() override {
    auto* r = new LoggedResponder(m_log);
    RefPtr<QtConnect> c(new QtConnect);
    c->m_host = RefPtrConst<QtStr>(new QtStr(u"127.0.0.1"));
    c->m_port = m_targetPort;
    RefPtr<QtConnectProxy> req(new QtConnectProxy);
    req->m_connect = RefPtrConst<QtConnect>(c.Get());
    // Port 0 means no proxy: the proxy fields keep their defaults and the request holds only the
    // target.
    if (m_proxyPort) {
      req->m_proxyType = ProxyType::Socks5;
      req->m_proxyHost = RefPtrConst<QtStr>(new QtStr(u"127.0.0.1"));
      req->m_proxyPort = m_proxyPort;
    }
    r->SetConnectRequest(req);
    return OwnPtr<StrellComponent>(r);
  }
  uint16_t m_targetPort = 0, m_proxyPort = 0;
  std::shared_ptr<TunnelLog> m_log;
};

// Asks sshd to listen on a port of its choice for us; the port, 0 when
// refused.
uint32_t RequestForwarding(LoginSession& session, std::string& errors) {
  StrellCtlST& ctl = *session.GetController();
  StrellComponent::AutoInPort<QtSshResponse> in(&session, QuantaStore::kNeverFull);
  RefPtr<QtOutPort<QtSshResponse>> port(new QtOutPort<QtSshResponse>);
  StrellLinks l;
  l.Add(port.Get(), &in);
  ctl.AddLinks(l);
  // The payload is the address as an SSH string and a 32-bit port, 4 + 9 + 4 = 17 bytes. Port 0
  // lets the server choose, and only then does its answer carry the port.
  RefPtr<QtSshRequest> req(new QtSshRequest(RefPtrConst<QtStr>(new QtStr(u"tcpip-forward")),
                                            ToBytes(Str("127.0.0.1") + std::string(4, '\0'))));
  session.PutQuantum(session.m_outSendRequest, RefPtr<QtSshSendRequest>(new QtSshSendRequest(
                                                   RefPtrConst<QtSshRequest>(req.Get()), port)));
  RefPtr<QtSshResponse> answer;
  InPort* ip = &in;
  // The condition itself takes the answer off the port and keeps it in answer, which stays null if
  // the wait ends by error or timeout.
  WaitUntil(session, [&] { return bool(answer = ctl.GetQuantum(&ip, 1).DynCast<QtSshResponse>()); }, 20000, errors);
  if (!answer || !answer->m_success || !answer->m_data) return 0;
  const SeqPtr<unsigned char> b = answer->m_data->GetData();
  // The port comes high byte first: 00 00 9C 40 is 40000. A shorter answer counts as a refusal.
  return b.size() < 4 ? 0 : (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
}

TEST_F(SshdChannel, ForwardedTcpipReachesResponderDirectlyAndThroughSocks) {
  tcppeers::EchoServer echo;
  ASSERT_TRUE(echo.Ok());
  if (std::system("command -v microsocks >/dev/null") != 0) KRO_PEER_MISSING("microsocks is missing");
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  uint16_t socksPort = 0;
  {
    // Binds only to learn a free port number, then closes it so that microsocks can listen there.
    const int fd = tcppeers::ListenLoopback(&socksPort);
    tcppeers::Close(fd);
  }
  const pid_t socks = fork();
  if (socks == 0) {
    const std::string p = std::to_string(socksPort);
    execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", p.c_str(), (char*)nullptr);
    // Reached only if execlp failed. _exit keeps the forked copy from running the test program's
    // exit handlers.
    _exit(127);
  }
  ASSERT_GT(socks, 0);
  ASSERT_TRUE(sshdpeer::WaitListening(socksPort, 60000));

  RefPtr<ResponderFactory> factory(new ResponderFactory);
  factory->m_targetPort = echo.Port();
  std::vector<std::shared_ptr<TunnelLog>> logs;
  std::vector<tcppeers::Exchange> exchanges;
  uint32_t bound = 0;
  std::string errors;
  LoginSetup s = Setup();
  s.afterLogin = [&](LoginSession& session) {
    // Registered before the forwarding is requested, because sshd may send an open as soon as it
    // listens.
    session.PutQuantum(session.m_outAddRemoteChannelFactory,
                       RefPtr<QtSshAddRemoteChannelFactory>(
                           new QtSshAddRemoteChannelFactory(RefPtr<SshRemoteChannelFactory>(factory.Get()))));
    bound = RequestForwarding(session, errors);
    if (!bound) return;
    // Both rounds use the same forwarded port. The proxy port and a fresh log are put into the
    // factory before the client connects, since the connection is what triggers CreateChannel.
    for (uint16_t proxy : {uint16_t(0), socksPort}) {
      factory->m_proxyPort = proxy;
      factory->m_log = std::make_shared<TunnelLog>();
      logs.push_back(factory->m_log);
      std::atomic<bool> talked{false};
      tcppeers::Exchange x;
      std::thread client([&] {
        // microsocks closes both ways at the first end of stream: the
        // client ends its side once everything came back.
        x = tcppeers::TalkTo(static_cast<uint16_t>(bound), 4ull << 20, 99 + proxy, proxy != 0);
        talked = true;
      });
      WaitUntil(session, [&] { return talked.load(); }, 60000, errors);
      // The thread refers to x and talked, which end with this round, so it must be joined here
      // even when the wait failed.
      client.join();
      exchanges.push_back(x);
    }
  };
  const LoginOutcome o = RunLogin(s);
  // The proxy is stopped and reaped before the first ASSERT, which could otherwise return from the
  // test and leave it running.
  kill(socks, SIGTERM);
  waitpid(socks, nullptr, 0);
  ASSERT_TRUE(o.success) << o.Trace();
  ASSERT_NE(bound, 0u) << errors << m_sshd.Log();
  ASSERT_EQ(exchanges.size(), 2u) << errors;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "direct" : "through SOCKS5");
    EXPECT_EQ(exchanges[i].error, "");
    EXPECT_EQ(exchanges[i].received, 4ull << 20);
    EXPECT_EQ(exchanges[i].receivedSha, exchanges[i].sentSha);
    EXPECT_TRUE(logs[i]->connected);
    EXPECT_EQ(logs[i]->tunnelAddress, "127.0.0.1:" + std::to_string(bound));
    EXPECT_EQ(logs[i]->origin, "127.0.0.1");
    EXPECT_EQ(logs[i]->target, "127.0.0.1:" + std::to_string(echo.Port()));
  }
  // One connection per round; the proxied one ends at the same echo server.
  EXPECT_EQ(echo.Accepted(), 2);
  EXPECT_EQ(errors, "");
}

TEST_F(SshdChannel, SecondSessionThroughHandleModeTunnel) {
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  auto log = std::make_shared<TunnelLog>();
  auto r = std::make_shared<ExecResult>();
  std::string errors, innerErrors;
  std::atomic<bool> innerDone{false};
  LoginOutcome inner;
  bool innerFinished = false;
  LoginSetup s = Setup();
  LoginSetup s2 = Setup("chacha20-poly1305@openssh.com");
  // Runs on the second thread, inside the inner login, and therefore collects errors in a string
  // of its own instead of sharing the outer one.
  s2.afterLogin = [&](LoginSession& session) {
    StartExec(session, "cat; exit 3", 8ull << 20, 0xabc, r);
    innerFinished = WaitUntil(session, [&] { return r->done; }, 120000, innerErrors);
  };
  std::thread second;
  s.afterLogin = [&](LoginSession& session) {
    // One pipe each way: the tunnel reads what the second session writes
    // and writes what it reads.
    HANDLE toTunnelRead, toTunnelWrite, fromTunnelRead, fromTunnelWrite;
    ASSERT_TRUE(CreatePipe(&toTunnelRead, &toTunnelWrite, nullptr, 0));
    ASSERT_TRUE(CreatePipe(&fromTunnelRead, &fromTunnelWrite, nullptr, 0));
    auto* t = new LoggedInitiator(log);
    t->SetHandles(QtHandle::Create(toTunnelRead), QtHandle::Create(fromTunnelWrite),
                  Endpoint(u"127.0.0.1", static_cast<uint32_t>(m_sshd.Port())));
    OpenTunnel(session, t);
    // The handles must be in s2 before the thread starts, since the inner RunLogin takes its
    // settings from there.
    s2.streamRead = fromTunnelRead;
    s2.streamWrite = toTunnelWrite;
    // The inner login needs its own thread: the outer session has to keep running to carry the
    // inner one's bytes through the tunnel.
    second = std::thread([&] {
      inner = RunLogin(s2);
      innerDone = true;
    });
    // Longer than the inner wait of 120 seconds, so a stuck transfer is first reported by the
    // inner session.
    WaitUntil(session, [&] { return innerDone.load(); }, 150000, errors);
  };
  const LoginOutcome o = RunLogin(s);
  // If the outer login failed, afterLogin never started the thread and there is nothing to join.
  if (second.joinable()) second.join();
  ASSERT_TRUE(o.success) << o.Trace();
  EXPECT_TRUE(log->opened);
  EXPECT_TRUE(inner.success) << inner.Trace();
  EXPECT_TRUE(innerFinished) << innerErrors;
  EXPECT_EQ(r->received, 8ull << 20);
  EXPECT_EQ(r->receivedSha, r->sentSha);
  EXPECT_EQ(r->exitStatus, 3);
  EXPECT_EQ(errors, "");
  // sshd saw two logins: the second came through the first one's tunnel.
  const std::string slog = m_sshd.Log();
  size_t accepted = 0;
  for (size_t at = slog.find("Accepted publickey"); at != std::string::npos; at = slog.find("Accepted publickey", at + 1))
    ++accepted;
  EXPECT_EQ(accepted, 2u) << slog;
}

// The SFTP client over sshd's sftp subsystem: the starter as the client
// session installs it, a session started from another thread (as the
// provider does), 200 requests in flight at once.
TEST_F(SshdChannel, SftpSubsystemWithTwoHundredRequestsInFlight) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) KRO_PEER_MISSING("no OpenSSH sftp-server");
  if (!StartSshd("Subsystem sftp /usr/lib/openssh/sftp-server\n")) KRO_PEER_MISSING(m_sshd.Why());
  // Five bytes, the size by which a good answer is recognised below.
  std::ofstream(m_dir + "/present") << "hello";
  std::string errors, failure;
  std::atomic<bool> providerDone{false};
  // Plain integers: the provider thread writes them, and the test reads them only after joining
  // it.
  int version = 0, attrs = 0, missing = 0;
  std::thread provider;
  bool finished = false;
  LoginSetup s = Setup();
  s.afterLogin = [&](LoginSession& session) {
    StrellCtlST& ctl = *session.GetController();
    auto* starter = new StrellSftpClientStarter(RefPtr<ActivityTracker>());
    StrellLinks l;
    // Errors from the starter arrive at the port WaitUntil watches, so they end the wait below.
    l.Add(&starter->GetErrorOutPort(), &session.m_inChannelError);
    l.Add(&starter->m_outSendChannelOpen, &session.Connection()->m_inSendChannelOpen);
    // The controller owns the starter from here on. The provider thread gets the separately
    // counted published object by value instead of the raw pointer.
    ctl.AddComponent(OwnPtr<StrellComponent>(starter), u"sftpStarter", l, ComponentRole::Dependent);
    RefPtr<Sftp::Session::Starter> published = starter->GetStarter();
    provider = std::thread([&, published] {
      RefPtr<Sftp::Session> sftp(new Sftp::Session);
      sftp->Start(published, RefPtr<QtStr>(), 0);
      // Waits until the state reaches 4 or more, looking again at each callback event or after 100
      // ms.
      sshdpeer::WaitWhile([&] { return sftp->GetState(true) < 4; },
                          [&] { WaitForSingleObjectT(sftp->GetCallbacksEvent(), 100); });
      version = sftp->GetVersion();
      std::vector<RefPtr<Sftp::DoneEvent<Sftp::Stat>>> ops;
      // With another protocol version nothing is sent, so the counts stay 0 and the checks at the
      // end fail without long waits.
      for (int i = 0; i < 200 && version == 3; ++i) {
        ops.push_back(RefPtr<Sftp::DoneEvent<Sftp::Stat>>(new Sftp::DoneEvent<Sftp::Stat>));
        // Odd numbers ask for the existing file, even ones for a missing one, 100 of each.
        const std::string path = m_dir + (i % 2 ? "/present" : "/absent");
        ops.back()->SetRequest(RefPtr<QtSftpStat>(new QtSftpStat(RefPtr<QtStr>(new QtStr(W(path).AsSeq())), 0)));
        // All requests are sent before the first answer is awaited, which is what puts 200 in
        // flight together.
        sftp->Send(RefPtr<Sftp::Op>(ops.back().Get()));
      }
      for (auto& op : ops) {
        // Waits in sending order, though answers may come in another; each request has its own
        // event, so one finished early is simply found signalled.
        if (WaitForSingleObjectT(op->GetEventHandle(), 30000) != WAIT_OBJECT_0) {
          failure = "a request was not answered";
          break;
        }
        // An answer holds either attributes or a status. Attributes count only with size 5, a
        // status only with code 2, which is "no such file" in SFTP, so wrong answers lower the
        // totals.
        if (RefPtr<QtSftpAttrs> a = op->GetAttrs())
          attrs += a->m_size == 5 ? 1 : 0;
        else if (RefPtr<QtSftpStatus> st = op->GetStatus())
          missing += uint32_t(st->m_statusCode) == 2 ? 1 : 0;
      }
      // The SFTP session is released before the flag is set, because the flag lets afterLogin
      // return and the SSH session below it end.
      sftp.Reset();
      providerDone = true;
    });
    finished = WaitUntil(session, [&] { return providerDone.load(); }, 60000, errors);
  };
  const LoginOutcome o = RunLogin(s);
  if (provider.joinable()) provider.join();
  ASSERT_TRUE(o.success) << o.Trace();
  EXPECT_TRUE(finished) << errors << "\n" << m_sshd.Log();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(version, 3);
  EXPECT_EQ(attrs, 100);
  EXPECT_EQ(missing, 100);
}

}  // namespace
