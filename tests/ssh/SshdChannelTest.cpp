// Channels to a real OpenSSH sshd on 127.0.0.1 after a public-key login
// through the whole session graph with the connection component: "exec"
// channels that echo data through cat (SHA-256 compared both ways) with
// standard error, end of file and exit status; fifty channels at once; the
// server's keep-alive requests answered while the client is idle; the
// server's host-key announcement handed to the host-keys handler.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cryptopp/sha.h>

#include <fstream>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "ssh/connection/StrellSshChannel.h"
#include "ssh/client/StrellSftpClientStarter.h"
#include "ssh/connection/StrellSshClientChannel.h"
#include "sftp/messages/QtSftpStat.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/SshClientLogin.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"

using namespace logintest;
using namespace SshClient;

namespace {

constexpr uint64_t kChunk = 32 * 1024;

std::string ProcessUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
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

RefPtrConst<QtBytes> ToBytes(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().resize(s.size());
  if (!s.empty()) memcpy(b->GetWritable().p_, s.data(), s.size());
  return RefPtrConst<QtBytes>(b.Get());
}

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
  bool opened = false, execOk = false, eof = false, closed = false, done = false;
  uint64_t sent = 0, received = 0;
  std::string sentSha, receivedSha, stderrText, failure;
  int64_t exitStatus = -1;
};

// Runs a command in a "session" channel, writes `total` pseudo-random bytes
// to it (then EOF) and reads what comes back, hashing both streams.
class ExecChannel : public StrellSshChannel {
 public:
  ExecChannel(std::string command, uint64_t total, uint64_t seed, std::shared_ptr<ExecResult> r)
      : m_command(std::move(command)), m_total(total), m_state(seed | 1), m_r(std::move(r)) {}

  void RunChannel() override {
    StrellCtlST* ctl = GetController();
    RefPtr<QtSshChannelOpen> open(new QtSshChannelOpen);
    open->m_type = RefPtrConst<QtStr>(new QtStr(u"session"));
    open->m_data = ToBytes("");
    PutQuantum(m_outOpen, open);
    bool closeOut = false, eofOut = false;
    InPort* ins[] = {&m_inOpenCfm, &m_inOpenFailure, &m_inData, &m_inEof, &m_inClose, &m_inRequest, &m_inResponse};
    const uint64_t nIns = sizeof ins / sizeof ins[0];
    RefPtr<QtSshChannelData> pending;
    for (;;) {
      while (RefPtr<Quantum> q = ctl->GetQuantum(ins, nIns)) {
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
          m_r->execOk = resp->m_success;
          if (!resp->m_success) m_r->failure = "exec refused";
        } else if (QtSshChannelData* d = q.DynCast<QtSshChannelData>()) {
          const SeqPtr<unsigned char> b = d->m_data->GetData();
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
          if (N(r->m_name->AsSeq()) == "exit-status" && b.size() >= 4)
            m_r->exitStatus = (int64_t(b[0]) << 24) | (int64_t(b[1]) << 16) | (int64_t(b[2]) << 8) | int64_t(b[3]);
          // What the channel does not know it refuses (sshd's keep-alive
          // on an open channel among them).
          if (r->m_wantReply && !closeOut)
            PutQuantum(m_outResponse, RefPtr<QtSshResponse>(new QtSshResponse(false, ToBytes(""))));
        } else if (IsQtSshChannelClose(q.Get())) {
          m_r->closed = true;
        }
      }
      if (m_r->closed) {
        if (!closeOut) PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
        Finish();
        return;
      }
      OutPort* blocked = nullptr;
      if (m_r->execOk) {
        while (m_r->sent < m_total || pending) {
          if (!pending) pending = NextChunk();
          if (!ctl->TryPutQuantum(&m_outData, pending)) {
            blocked = &m_outData;
            break;
          }
          pending.Reset();
        }
        if (!blocked && !eofOut) {
          PutQuantum(m_outEof, RefPtr<QtEof>(new QtEof));
          eofOut = true;
        }
      }
      ctl->WaitInPort(ins, nIns, nullptr, 0, blocked ? &blocked : nullptr, blocked ? 1 : 0);
    }
  }

 private:
  RefPtr<QtSshChannelData> NextChunk() {
    const uint64_t n = m_total - m_r->sent < kChunk ? m_total - m_r->sent : kChunk;
    RefPtr<QtBytes> b(new QtBytes);
    datavect<unsigned char>& w = b->GetWritable();
    w.resize(n);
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

void StartExec(LoginSession& s, const std::string& command, uint64_t total, uint64_t seed,
               const std::shared_ptr<ExecResult>& r) {
  s.PutQuantum(s.m_outSendChannelOpen, RefPtr<QtSshSendChannelOpen>(new QtSshSendChannelOpen(
                                           RefPtr<SshLocalChannelFactory>(new ExecFactory(command, total, seed, r)))));
}

// Waits on the session's fiber until done() or the deadline; errors that
// reach the session end the wait too.
bool WaitUntil(LoginSession& s, const std::function<bool()>& done, uint64_t ms, std::string& errors) {
  StrellCtlST& ctl = *s.GetController();
  const uint64_t deadline = GetTickCount64() + ms;
  InPort* errs[] = {&s.m_inChannelError, &s.m_inRequestHandlerError, &s.m_inDisconnectTimeoutError};
  while (!done()) {
    while (RefPtr<Quantum> q = ctl.GetQuantum(errs, 3))
      if (QtError* e = q.DynCast<QtError>()) errors += ErrorText(*e) + "; ";
    if (!errors.empty() || GetTickCount64() >= deadline) return false;
    ctl.AddTimerIn(20, TimerType::Hard);
    ctl.WaitInPort(errs, 3);
  }
  return true;
}

class SshdChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/kro-chan-XXXXXX";
    m_dir = mkdtemp(t) ? t : "";
    m_key = MakeTestKeypair(u"ssh-ed25519");
    std::ofstream(m_dir + "/authorized_keys") << m_key.authorizedLine << "\n";
  }
  void TearDown() override {
    if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
  }
  // SHLVL=1: the user's shell, started by sshd for each command, skips the
  // user's ~/.bashrc (whose start-up time is the machine's, not ours).
  bool StartSshd(const std::string& extra = std::string()) {
    return m_sshd.Start("AuthorizedKeysFile " + m_dir + "/authorized_keys\nSetEnv SHLVL=1\n" + extra);
  }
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
    auto r = std::make_shared<ExecResult>();
    std::string errors;
    bool finished = false;
    LoginSetup s = Setup(cipher);
    s.afterLogin = [&](LoginSession& session) {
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
  if (!StartSshd("MaxSessions 64\n")) KRO_PEER_MISSING(m_sshd.Why());
  std::vector<std::shared_ptr<ExecResult>> results;
  std::string errors;
  bool finished = false;
  LoginSetup s = Setup();
  s.afterLogin = [&](LoginSession& session) {
    for (int i = 0; i < 50; ++i) {
      results.push_back(std::make_shared<ExecResult>());
      StartExec(session, "cat", 256 * 1024 + i * 1000, 77 + i, results.back());
    }
    finished = WaitUntil(
        session,
        [&] {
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
  std::unique_ptr<StrellComponent::AutoInPort<QtSshRequest>> hostKeys;
  LoginSetup s = Setup();
  s.beforeLogin = [&](LoginSession& session) {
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
    WaitUntil(session, [&] { return GetTickCount64() >= until; }, 6000, errors);
    InPort* in = hostKeys.get();
    while (RefPtr<Quantum> q = ctl.GetQuantum(&in, 1)) {
      QtSshRequest* req = q.DynCast<QtSshRequest>();
      announced.push_back(N(req->m_name->AsSeq()) + (req->m_wantReply ? "+" : "-") +
                          std::to_string(req->m_data ? req->m_data->GetData().size() : 0));
    }
    StartExec(session, "echo alive", 0, 1, r);
    finished = WaitUntil(session, [&] { return r->done; }, 20000, errors);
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
  size_t answers = 0;
  for (size_t at = log.find("for keepalive"); at != std::string::npos; at = log.find("for keepalive", at + 1)) ++answers;
  EXPECT_GE(answers, 2u) << log;
  // The announcement lists sshd's three host keys (each a string).
  ASSERT_EQ(announced.size(), 1u) << m_sshd.Log();
  EXPECT_EQ(announced[0].substr(0, 24), "hostkeys-00@openssh.com-");
  const size_t blobs = m_sshd.HostKeyBlob("ed25519").size() + m_sshd.HostKeyBlob("ecdsa").size() +
                       m_sshd.HostKeyBlob("rsa").size() + 12;
  EXPECT_EQ(announced[0].substr(24), std::to_string(blobs));
}

// The SFTP client over sshd's sftp subsystem: the starter as the client
// session installs it, a session started from another thread (as the
// provider does), 200 requests in flight at once.
TEST_F(SshdChannel, SftpSubsystemWithTwoHundredRequestsInFlight) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) KRO_PEER_MISSING("no OpenSSH sftp-server");
  if (!StartSshd("Subsystem sftp /usr/lib/openssh/sftp-server\n")) KRO_PEER_MISSING(m_sshd.Why());
  std::ofstream(m_dir + "/present") << "hello";
  std::string errors, failure;
  std::atomic<bool> providerDone{false};
  int version = 0, attrs = 0, missing = 0;
  std::thread provider;
  bool finished = false;
  LoginSetup s = Setup();
  s.afterLogin = [&](LoginSession& session) {
    StrellCtlST& ctl = *session.GetController();
    auto* starter = new StrellSftpClientStarter(RefPtr<ActivityTracker>());
    StrellLinks l;
    l.Add(&starter->GetErrorOutPort(), &session.m_inChannelError);
    l.Add(&starter->m_outSendChannelOpen, &session.Connection()->m_inSendChannelOpen);
    ctl.AddComponent(OwnPtr<StrellComponent>(starter), u"sftpStarter", l, ComponentRole::Dependent);
    RefPtr<Sftp::Session::Starter> published = starter->GetStarter();
    provider = std::thread([&, published] {
      RefPtr<Sftp::Session> sftp(new Sftp::Session);
      sftp->Start(published, RefPtr<QtStr>(), 0);
      for (int i = 0; i < 300 && sftp->GetState(true) < 4; ++i)
        WaitForSingleObjectT(sftp->GetCallbacksEvent(), 100);
      version = sftp->GetVersion();
      std::vector<RefPtr<Sftp::DoneEvent<Sftp::Stat>>> ops;
      for (int i = 0; i < 200 && version == 3; ++i) {
        ops.push_back(RefPtr<Sftp::DoneEvent<Sftp::Stat>>(new Sftp::DoneEvent<Sftp::Stat>));
        const std::string path = m_dir + (i % 2 ? "/present" : "/absent");
        ops.back()->SetRequest(RefPtr<QtSftpStat>(new QtSftpStat(RefPtr<QtStr>(new QtStr(W(path).AsSeq())), 0)));
        sftp->Send(RefPtr<Sftp::Op>(ops.back().Get()));
      }
      for (auto& op : ops) {
        if (WaitForSingleObjectT(op->GetEventHandle(), 30000) != WAIT_OBJECT_0) {
          failure = "a request was not answered";
          break;
        }
        if (RefPtr<QtSftpAttrs> a = op->GetAttrs())
          attrs += a->m_size == 5 ? 1 : 0;
        else if (RefPtr<QtSftpStatus> st = op->GetStatus())
          missing += uint32_t(st->m_statusCode) == 2 ? 1 : 0;
      }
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
