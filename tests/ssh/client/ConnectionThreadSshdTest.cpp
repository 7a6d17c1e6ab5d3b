// The connection thread against a real OpenSSH sshd on 127.0.0.1 (keys made
// by the test), as a remote-SFTP mount runs it: interface mask 0x02, the
// SFTP starter published, SFTP through it to sshd's sftp-server and to
// kro-host as sshd's sftp subsystem (version 6); directly and through real
// proxies (dante SOCKS4 and SOCKS5, microsocks with a password, tinyproxy
// with Basic authentication), a bypassed host; and the ends that must come
// in bounded time: a closed port, a proxy's refusal, a server that never
// speaks.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ThreadObject.h"
#include "framework/StrellDrivenClock.h"
#include "framework/quanta/QtConnect.h"
#include "platform/Wait.h"
#include "sftp/codec/SftpPacketLayout.h"
#include "sftp/messages/QtSftpClose.h"
#include "sftp/messages/QtSftpMkDir.h"
#include "sftp/messages/QtSftpOpen.h"
#include "sftp/messages/QtSftpOpenDir.h"
#include "sftp/messages/QtSftpRead.h"
#include "sftp/messages/QtSftpReadDir.h"
#include "sftp/messages/QtSftpRemove.h"
#include "sftp/messages/QtSftpRename.h"
#include "sftp/messages/QtSftpRmDir.h"
#include "sftp/messages/QtSftpStat.h"
#include "sftp/messages/QtSftpWrite.h"
#include "ssh/client/ConnectionThread.h"
#include "ssh/client/ProxySettings.h"
#include "ssh/client/SftpPipeline.h"
#include "ssh/client/logs/SshClientAuthLogs.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "tests/net/PosixPeer.h"
#include "tests/net/ProxyPeers.h"
#include "tests/ssh/SshTestAgent.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/client/AgentPeers.h"
#include "tests/ssh/client/ClientSessionRun.h"
#include "tests/framework/StrellTestGraph.h"
#include "tests/net/PeerMissing.h"

using namespace SshClient;
using SshClient::Sftp::DoneEvent;

namespace {

constexpr int kGuardS = sshdpeer::kGuardSeconds;

// Desired access of an open: read data and attributes, write data and
// attributes.
constexpr uint32_t kAccessRead = 0x81;
constexpr uint32_t kAccessWrite = 0x102;

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string N(SeqPtr<WCHAR> w) {
  std::string s;
  for (WCHAR c : w) s.push_back(static_cast<char>(c));
  return s;
}
RefPtr<QtStr> Str(const std::string& s) {
  const std::u16string w = W(s);
  return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(w.data(), w.size())));
}
RefPtr<QtBytes> Bytes(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return b;
}
std::string ProcessUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

class Events : public Logger {
 public:
  void Log(const RefPtr<SshClient::Log>& e) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back(e);
  }
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<int> c;
    for (const auto& e : m_events) c.push_back(e->m_type);
    return c;
  }
  template <class E>
  std::vector<RefPtr<E>> All() {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<RefPtr<E>> out;
    for (const auto& e : m_events)
      if (auto* x = dynamic_cast<E*>(e.Get())) out.push_back(RefPtr<E>(x));
    return out;
  }
  std::string Trace() {
    std::lock_guard<std::mutex> g(m_lock);
    std::string t;
    for (const auto& e : m_events) t += std::to_string(e->m_type) + ": " + N(e->Describe().AsSeq()) + "\n";
    return t;
  }
  // Waits for the connection's own stop log (not the jump connection's),
  // for ms at most.
  bool WaitStopped(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (const auto& e : All<ConnectionStoppedLog>())
        if (!e->m_jump) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::mutex m_lock;
  std::vector<RefPtr<SshClient::Log>> m_events;
};

class NoProfiles : public Profile {
 public:
  RefPtr<ProfileFile> Open(const RefPtr<QtStr>&) override { throw WLitException(u"no profiles here"); }
};

// One connection thread as a mount runs it.
struct Mount {
  explicit Mount(const RefPtr<Settings>& s, bool offerSession = false) {
    ConnectionThread::Create(thread);
    thread->SetSettings(s);
    thread->SetProfile(RefPtr<Profile>(new NoProfiles));
    thread->SetLogger(RefPtr<Logger>(events.Get()));
    thread->SelectInterfaces(ConnectionThread::kSftpStarter);
    thread->OfferSessionToOwner(offerSession);
    thread->Start();
  }
  // The owner lets go; true when the stop log came within ms.
  bool Release(int ms) {
    thread.Reset();
    return events->WaitStopped(ms);
  }
  RefPtr<Events> events{new Events};
  ThreadHolder thread;
};

// Blocking SFTP calls through a session started on the published starter.
class Sftp {
 public:
  explicit Sftp(const RefPtr<SshClient::Sftp::Session::Starter>& starter, uint32_t flags = 0)
      : m_session(new SshClient::Sftp::Session) {
    m_session->Start(starter, RefPtr<QtStr>(), flags);
    // Until the session has its version or has ended.
    sshdpeer::WaitWhile([&] { return m_session->GetState(true) < 4; },
                        [&] { WaitForSingleObject(m_session->GetCallbacksEvent(), 100); });
  }
  int Version() const { return m_session->GetVersion(); }
  const RefPtr<SshClient::Sftp::Session>& Session() const { return m_session; }

  template <class T, class Q>
  RefPtr<DoneEvent<T>> Call(const RefPtr<Q>& request) {
    RefPtr<DoneEvent<T>> op;
    if constexpr (requires(T& t) { t.SetRequest(request); }) {
      op = RefPtr<DoneEvent<T>>(new DoneEvent<T>);
      op->SetRequest(request);
    } else {
      op = RefPtr<DoneEvent<T>>(new DoneEvent<T>(request));
    }
    m_session->Send(RefPtr<SshClient::Sftp::Op>(op.Get()));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(op->GetEventHandle(), kGuardS * 1000));
    return op;
  }
  // Status code of a status reply (0 OK), -1 for another reply.
  template <class T>
  static int Code(const RefPtr<DoneEvent<T>>& op) {
    RefPtr<QtSftpStatus> s = op->GetStatus();
    return s ? static_cast<int>(s->m_statusCode) : -1;
  }
  RefPtr<QtBytes> Open(const std::string& path, uint32_t access, uint32_t flags) {
    auto op = Call<SshClient::Sftp::Open>(
        RefPtr<QtSftpOpen>(new QtSftpOpen(Str(path), access, flags, RefPtr<QtSftpAttrs>(new QtSftpAttrs))));
    RefPtr<QtSftpHandle> h = op->GetHandle();
    return h ? RefPtr<QtBytes>(h->m_handle.Get()) : RefPtr<QtBytes>();
  }
  int Close(const RefPtr<QtBytes>& h) {
    return Code(Call<SshClient::Sftp::Close>(RefPtr<QtSftpClose>(new QtSftpClose(h))));
  }
  RefPtr<QtSftpAttrs> Stat(const std::string& path) {
    return Call<SshClient::Sftp::Stat>(RefPtr<QtSftpStat>(new QtSftpStat(Str(path), 0xFFFFFFFF)))->GetAttrs();
  }
  template <class F>
  int Extended(const F& make) {
    return Code(Call<SshClient::Sftp::Extended>(make()));
  }

 private:
  RefPtr<SshClient::Sftp::Session> m_session;
};

std::string Seq(const RefPtr<QtBytes>& b) {
  return b ? std::string(reinterpret_cast<const char*>(b->GetData().data()), b->GetData().size()) : std::string();
}

class ConnectionThreadSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    m_key = logintest::MakeTestKeypair(u"ssh-ed25519");
    char t[] = "/tmp/kro-cthread-XXXXXX";
    m_dir = mkdtemp(t) ? t : "";
    mkdir((m_dir + "/data").c_str(), 0700);
  }
  void TearDown() override {
    if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
  }
  bool StartSshd(const std::string& subsystem = "/usr/lib/openssh/sftp-server") {
    std::ofstream(m_dir + "/authorized_keys") << m_key.authorizedLine << "\n";
    return m_sshd.Start("AuthorizedKeysFile " + m_dir + "/authorized_keys\nSubsystem sftp " + subsystem + "\n");
  }
  // A login with the test's key, or with the method given.
  RefPtr<Settings> MountSettings(int port = 0, RefPtr<Auth> method = RefPtr<Auth>()) {
    if (!method) method = RefPtr<Auth>(new PkKeypairAuth({2, 1}, m_key.keypair, false));
    RefPtr<Settings> s = clientrun::ClientSettings(ProcessUser(), {method}, port ? port : m_sshd.Port());
    s->m_hostKeys.push_back(Bytes(m_sshd.HostKeyBlob("ed25519")).Get());
    // The stores a mount never uses.
    s->m_noGlobalSettings = s->m_noGlobalProxySettings = s->m_noGlobalKeypairs = s->m_noGlobalHostKeys = true;
    s->m_noProfileProxySettings = s->m_noProfileKeypairs = s->m_noProfileHostKeys = true;
    return s;
  }
  static RefPtr<ProxySettings> Proxy(uint32_t type, uint16_t port, const std::string& user = "",
                                     const std::string& pass = "") {
    RefPtr<ProxySettings> p(new ProxySettings);
    p->m_usingProxy = true;
    p->m_proxyType = static_cast<ProxySettingsData::ProxyType>(type);
    p->m_server = SeqPtr<WCHAR>(u"127.0.0.1");
    p->m_port = port;
    const std::u16string u = W(user);
    p->m_userName = SeqPtr<WCHAR>(u.data(), u.size());
    if (!pass.empty())
      p->SetPassword(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(pass.data()), pass.size()));
    return p;
  }

  // Logs in, checks the SFTP starter with one stat, lets go; the events.
  RefPtr<Events> ConnectAndStat(const RefPtr<Settings>& s, std::string& failure) {
    Mount m(s);
    RefPtr<SshClient::Sftp::Session::Starter> starter = m.thread->GetSftpStarter();
    if (!starter) {
      failure = "no starter: " + m.events->Trace();
      return m.events;
    }
    {
      Sftp sftp(starter);
      if (sftp.Version() < 3) {
        failure = "no SFTP version: " + m.events->Trace();
      } else if (!sftp.Stat(m_dir)) {
        failure = "stat failed";
      }
    }
    if (!m.Release(kGuardS * 1000)) failure += " no stop log: " + m.events->Trace();
    return m.events;
  }

  logintest::TestKeypair m_key;
  std::string m_dir;
  sshdpeer::Sshd m_sshd;
};

// Exactly one stop log, last, and the connect events before the login.
void ExpectOrderedRun(Events& ev, bool viaProxy, int proxyType) {
  const std::vector<int> codes = ev.Codes();
  ASSERT_GE(codes.size(), 4u) << ev.Trace();
  EXPECT_EQ(0, codes.front()) << ev.Trace();
  EXPECT_EQ(1, codes.back()) << ev.Trace();
  EXPECT_EQ(1u, ev.All<ConnectionStoppedLog>().size()) << ev.Trace();
  EXPECT_FALSE(ev.All<ConnectionStoppedLog>()[0]->m_withError) << ev.Trace();
  std::vector<int> order;
  for (int c : codes)
    if (c == ConnectStartedLog::kType || c == ConnectedLog::kType || c == AuthCompletedLog::kType) order.push_back(c);
  EXPECT_EQ((std::vector<int>{8, 10, AuthCompletedLog::kType}), order) << ev.Trace();
  auto connected = ev.All<ConnectedLog>();
  ASSERT_EQ(1u, connected.size());
  EXPECT_EQ(viaProxy, connected[0]->m_viaProxy) << ev.Trace();
  if (viaProxy) {
    EXPECT_EQ(proxyType, connected[0]->m_proxyType) << ev.Trace();
  }
}

TEST_F(ConnectionThreadSshd, SftpThroughThePublishedStarter) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) KRO_PEER_MISSING("no OpenSSH sftp-server");
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  Mount m(MountSettings());
  RefPtr<SshClient::Sftp::Session::Starter> starter = m.thread->GetSftpStarter();
  ASSERT_TRUE(starter) << m.events->Trace();
  ConnectionThread::Interfaces all = m.thread->GetInterfaces();
  EXPECT_FALSE(all.channelStarter || all.tnlManager || all.spksManager);
  {
    Sftp sftp(starter);
    ASSERT_EQ(3, sftp.Version()) << m.events->Trace();
    const std::string d = m_dir + "/data";
    // Write, fsync, read back, stat.
    RefPtr<QtBytes> h = sftp.Open(d + "/a.txt", kAccessRead | kAccessWrite, kSftpOpenCreateTruncate);
    ASSERT_TRUE(h);
    EXPECT_EQ(0, Sftp::Code(sftp.Call<SshClient::Sftp::Write>(
                     RefPtr<QtSftpWrite>(new QtSftpWrite(h, 0, Bytes("hello, remote world"))))));
    EXPECT_EQ(0, sftp.Extended([&] { return SshClient::Sftp::Extended::FSync_OpenSsh(SeqPtr<char>(
                                            reinterpret_cast<const char*>(h->GetData().data()), h->GetData().size())); }));
    auto rd = sftp.Call<SshClient::Sftp::Read>(RefPtr<QtSftpRead>(new QtSftpRead(h, 7, 100)));
    ASSERT_TRUE(rd->GetData());
    EXPECT_EQ("remote world", Seq(RefPtr<QtBytes>(rd->GetData()->m_data.Get())));
    EXPECT_EQ(0, sftp.Close(h));
    RefPtr<QtSftpAttrs> a = sftp.Stat(d + "/a.txt");
    ASSERT_TRUE(a);
    EXPECT_EQ(19u, a->m_size);
    // Directories: make, list, remove.
    EXPECT_EQ(0, Sftp::Code(sftp.Call<SshClient::Sftp::MkDir>(
                     RefPtr<QtSftpMkDir>(new QtSftpMkDir(Str(d + "/sub"), RefPtr<QtSftpAttrs>(new QtSftpAttrs))))));
    auto od = sftp.Call<SshClient::Sftp::OpenDir>(RefPtr<QtSftpOpenDir>(new QtSftpOpenDir(Str(d))));
    ASSERT_TRUE(od->GetHandle());
    RefPtr<QtBytes> dh(od->GetHandle()->m_handle.Get());
    std::vector<std::string> names;
    for (;;) {
      auto rdd = sftp.Call<SshClient::Sftp::ReadDir>(RefPtr<QtSftpReadDir>(new QtSftpReadDir(dh)));
      if (!rdd->GetNames()) break;
      for (uint64_t i = 0; i < rdd->GetNames()->m_names->Size(); ++i)
        names.push_back(N(rdd->GetNames()->m_names->At(i)->m_fileName->AsSeq()));
    }
    EXPECT_EQ(0, sftp.Close(dh));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{".", "..", "a.txt", "sub"}), names);
    EXPECT_EQ(0, Sftp::Code(sftp.Call<SshClient::Sftp::RmDir>(RefPtr<QtSftpRmDir>(new QtSftpRmDir(Str(d + "/sub"))))));
    // Rename, posix-rename over an existing file, remove.
    RefPtr<QtSftpRename> rn(new QtSftpRename);
    rn->m_oldPath = Str(d + "/a.txt");
    rn->m_newPath = Str(d + "/b.txt");
    EXPECT_EQ(0, Sftp::Code(sftp.Call<SshClient::Sftp::Rename>(rn)));
    std::ofstream(d + "/c.txt") << "old";
    EXPECT_EQ(0, sftp.Extended([&] {
      return SshClient::Sftp::Extended::PosixRename_OpenSsh(SeqPtr<WCHAR>(W(d + "/b.txt").c_str()),
                                                            SeqPtr<WCHAR>(W(d + "/c.txt").c_str()));
    }));
    EXPECT_EQ("hello, remote world", sshdpeer::ReadFile(d + "/c.txt"));
    EXPECT_EQ(0, Sftp::Code(sftp.Call<SshClient::Sftp::Remove>(RefPtr<QtSftpRemove>(new QtSftpRemove(Str(d + "/c.txt"))))));
    EXPECT_FALSE(sftp.Stat(d + "/c.txt"));
    // statvfs answers with the file system's figures.
    auto sv = sftp.Call<SshClient::Sftp::Extended>(
        SshClient::Sftp::Extended::Statvfs_OpenSsh(SeqPtr<WCHAR>(W(d).c_str())));
    SshClient::Sftp::StatvfsReply_OpenSsh vfs{};
    ASSERT_TRUE(sv->GetStatvfsReply_OpenSsh(vfs));
    EXPECT_GT(vfs.m_bsize, 0u);

    // 4 MiB written and read back with 64 requests in flight.
    std::string payload(4 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    RefPtr<QtBytes> big = sftp.Open(d + "/big.bin", kAccessRead | kAccessWrite, kSftpOpenCreateTruncate);
    ASSERT_TRUE(big);
    {
      SshClient::Sftp::Pipeline p(sftp.Session(), big, 64, 32768);
      RefPtr<QtBytes> all = Bytes(payload);
      uint64_t sent = 0;
      uint32_t maxInFlight = 0;
      while (sent < payload.size() || p.InFlight()) {
        if (sent < payload.size()) {
          RefPtr<QtBytes> rest = Bytes(payload.substr(sent));
          sent += p.Write(sent, rest);
        }
        maxInFlight = std::max(maxInFlight, p.InFlight());
        SshClient::Sftp::Pipeline::Result r;
        if (!p.WaitNext(r)) break;
        ASSERT_EQ(SshClient::Sftp::Pipeline::Result::kWritten, r.kind);
      }
      EXPECT_EQ(64u, maxInFlight);
    }
    std::string back;
    {
      SshClient::Sftp::Pipeline p(sftp.Session(), big, 64, 32768);
      p.Read(0, ~uint64_t(0));
      SshClient::Sftp::Pipeline::Result r;
      while (p.WaitNext(r) && r.kind == SshClient::Sftp::Pipeline::Result::kData) back += Seq(r.data);
      EXPECT_EQ(SshClient::Sftp::Pipeline::Result::kEnd, r.kind);
    }
    EXPECT_EQ(0, sftp.Close(big));
    EXPECT_TRUE(back == payload) << back.size();
  }
  ASSERT_TRUE(m.Release(kGuardS * 1000)) << m.events->Trace();
  ExpectOrderedRun(m.events.GetRef(), false, 0);
}

// A stat whose reply records the thread that handed it over.
class StatSeenOn : public DoneEvent<SshClient::Sftp::Stat> {
 public:
  void Signal() override {
    m_thread = std::this_thread::get_id();
    DoneEvent<SshClient::Sftp::Stat>::Signal();
  }
  std::thread::id m_thread;
};

TEST_F(ConnectionThreadSshd, AnOfferedSessionRunsOnTheOwnersControllerOrElseOnTheThread) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) KRO_PEER_MISSING("no OpenSSH sftp-server");
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  {
    // Adopted: the session runs on the owner's controller, which replies
    // reach without another thread, and ends there once the owner lets go.
    Mount m(MountSettings(), true);
    m.thread->WaitOfferedOrReady();
    bool adopted = false;
    int version = 0;
    RefPtr<QtSftpAttrs> attrs;
    std::thread::id repliedOn;
    StrellCtlST ctl;
    strelltest::AddRoot(ctl, u"root", [&](strelltest::FnComponent& root) {
      auto* owner = new strelltest::FnComponent(
          [&](strelltest::FnComponent& self) {
            StrellCtlST& c = self.Ctl();
            // Waits on the controller for `h` while `more` holds, a tenth
            // of a second at a time.
            auto waitWhile = [&](HANDLE h, const std::function<bool()>& more) {
              sshdpeer::WaitWhile(more, [&] {
                c.AddWaitObject(h, u"test", __LINE__);
                c.AddTimerIn(100, TimerType::Soft);
                c.WaitInPort(nullptr, 0);
              });
            };
            adopted = m.thread->AdoptSession(c);
            RefPtr<SshClient::Sftp::Session::Starter> starter = m.thread->GetSftpStarter();
            if (!adopted || !starter) return;
            RefPtr<SshClient::Sftp::Session> session(new SshClient::Sftp::Session);
            session->Start(starter, RefPtr<QtStr>(), 0);
            waitWhile(session->GetCallbacksEvent(), [&] { return session->GetState(true) < 4; });
            version = session->GetVersion();
            RefPtr<StatSeenOn> stat(new StatSeenOn);
            stat->SetRequest(RefPtr<QtSftpStat>(new QtSftpStat(Str(m_dir), 0xFFFFFFFF)));
            session->Send(RefPtr<SshClient::Sftp::Op>(stat.Get()));
            waitWhile(stat->GetEventHandle(), [&] { return !stat->IsComplete(); });
            attrs = stat->GetAttrs();
            repliedOn = stat->m_thread;
            session.Reset();
            m.thread.Reset();
          },
          ComponentCategory::Source);
      strelltest::AddChild(root, u"owner", owner);
      InPort* e = &root.errIn;
      try {
        root.Ctl().WaitQuantum(&e, 1);
      } catch (const StrellComponent::WaitAbandoned&) {
      }
    });
    ctl.Run();
    EXPECT_TRUE(adopted);
    EXPECT_EQ(3, version) << m.events->Trace();
    EXPECT_TRUE(attrs) << m.events->Trace();
    EXPECT_EQ(std::this_thread::get_id(), repliedOn);
    // The thread ends after the session it offered, with one stop log.
    ASSERT_TRUE(m.events->WaitStopped(kGuardS * 1000)) << m.events->Trace();
    ExpectOrderedRun(m.events.GetRef(), false, 0);
  }
  {
    // Not adopted: nothing is published, and an owner that lets go leaves
    // the session to the thread, which stops it as usual.
    Mount m(MountSettings(), true);
    m.thread->WaitOfferedOrReady();
    EXPECT_FALSE(m.thread->GetSftpStarter());
    ASSERT_TRUE(m.Release(kGuardS * 1000)) << m.events->Trace();
    EXPECT_EQ(1u, m.events->All<ConnectionStoppedLog>().size()) << m.events->Trace();
  }
}

TEST_F(ConnectionThreadSshd, KroHostAsTheSftpSubsystemAtVersionSix) {
  const std::string host = std::string(KRO_BINARY_DIR) + "/kro-host";
  if (!StartSshd(host + " --root " + m_dir + "/data --log " + m_dir + "/host.log sftp")) KRO_PEER_MISSING(m_sshd.Why());
  Mount m(MountSettings());
  RefPtr<SshClient::Sftp::Session::Starter> starter = m.thread->GetSftpStarter();
  ASSERT_TRUE(starter) << m.events->Trace();
  {
    Sftp sftp(starter);
    ASSERT_EQ(6, sftp.Version()) << m.events->Trace();
    RefPtr<QtBytes> h = sftp.Open("/v6.txt", kAccessRead | kAccessWrite, kSftpOpenCreateTruncate);
    ASSERT_TRUE(h);
    EXPECT_EQ(0, Sftp::Code(sftp.Call<SshClient::Sftp::Write>(
                     RefPtr<QtSftpWrite>(new QtSftpWrite(h, 0, Bytes("version six"))))));
    auto rd = sftp.Call<SshClient::Sftp::Read>(RefPtr<QtSftpRead>(new QtSftpRead(h, 8, 100)));
    ASSERT_TRUE(rd->GetData());
    EXPECT_EQ("six", Seq(RefPtr<QtBytes>(rd->GetData()->m_data.Get())));
    EXPECT_EQ(0, sftp.Close(h));
    RefPtr<QtSftpAttrs> a = sftp.Stat("/v6.txt");
    ASSERT_TRUE(a);
    EXPECT_EQ(11u, a->m_size);
    RefPtr<QtSftpRename> rn(new QtSftpRename);
    rn->m_oldPath = Str("/v6.txt");
    rn->m_newPath = Str("/six.txt");
    EXPECT_EQ(0, Sftp::Code(sftp.Call<SshClient::Sftp::Rename>(rn)));
    EXPECT_EQ("version six", sshdpeer::ReadFile(m_dir + "/data/six.txt"));
    EXPECT_EQ(0, Sftp::Code(sftp.Call<SshClient::Sftp::Remove>(RefPtr<QtSftpRemove>(new QtSftpRemove(Str("/six.txt"))))));
    EXPECT_NE(0, access((m_dir + "/data/six.txt").c_str(), F_OK));
  }
  ASSERT_TRUE(m.Release(kGuardS * 1000)) << m.events->Trace();
  ExpectOrderedRun(m.events.GetRef(), false, 0);
}

TEST_F(ConnectionThreadSshd, ThroughRealProxies) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) KRO_PEER_MISSING("no OpenSSH sftp-server");
  for (const char* p : {"danted", "microsocks", "tinyproxy"})
    if (!posixpeer::HaveProgram(p)) KRO_PEER_MISSING(std::string(p) + " is missing");
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  proxypeers::Dante dante("");
  proxypeers::Microsocks socks;
  proxypeers::Tinyproxy http;
  if (!dante.started || !socks.started || !http.started) KRO_PEER_MISSING("a proxy did not start here");
  struct Row {
    const char* name;
    RefPtr<ProxySettings> proxy;
    bool viaProxy;
    int loggedType;
  };
  RefPtr<ProxySettings> bypassed = Proxy(1, nettest::ClosedPort());
  {
    auto* all = new Ip4Bypass;
    all->m_ip = 0x7F000000;
    all->m_sigBits = 8;
    bypassed->m_proxyBypassList.attach_back(all);
  }
  const Row rows[] = {
      {"dante SOCKS4", Proxy(0, dante.port), true, 0},
      {"dante SOCKS5", Proxy(1, dante.port), true, 1},
      {"microsocks with password", Proxy(1, socks.port, "kro", "s3cret"), true, 1},
      {"tinyproxy with Basic authentication", Proxy(2, http.port, "kro", "s3cret"), true, 2},
      {"bypassed host", bypassed, false, 0},
  };
  for (const Row& r : rows) {
    RefPtr<Settings> s = MountSettings();
    s->m_proxySettings = r.proxy;
    std::string failure;
    RefPtr<Events> ev = ConnectAndStat(s, failure);
    EXPECT_EQ("", failure) << r.name;
    ExpectOrderedRun(ev.GetRef(), r.viaProxy, r.loggedType);
  }
}

TEST_F(ConnectionThreadSshd, FailuresEndInBoundedTime) {
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  using Clock = std::chrono::steady_clock;
  // A closed port, and a proxy that refuses the target: the connect
  // failure with its reason, then one stop log.
  auto expectConnectFailed = [](Events& ev, const std::string& reason) {
    ASSERT_TRUE(ev.WaitStopped(kGuardS * 1000)) << ev.Trace();
    EXPECT_EQ((std::vector<int>{0, 8, 9, 1}), ev.Codes()) << ev.Trace();
    auto failed = ev.All<ConnectFailedLog>();
    ASSERT_EQ(1u, failed.size());
    EXPECT_NE(std::string::npos, N(failed[0]->m_error.Describe().AsSeq()).find(reason)) << ev.Trace();
  };
  {
    // The refusal ends it: with the clock of every component held still,
    // no timer of the connection comes due, and it still ends.
    StrellDrivenClock held(GetTickCount64Compat());
    Mount m(MountSettings(nettest::ClosedPort()));
    expectConnectFailed(m.events.GetRef(), "Could not connect to 127.0.0.1");
  }
  if (posixpeer::HaveProgram("danted")) {
    proxypeers::Dante dante("socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " + std::to_string(m_sshd.Port()) +
                            " }\n");
    ASSERT_TRUE(dante.started);
    RefPtr<Settings> s = MountSettings();
    s->m_proxySettings = Proxy(1, dante.port);
    Mount m(s);
    expectConnectFailed(m.events.GetRef(), "SOCKS5 connect request for '127.0.0.1' failed");
  } else if (peermissing::InCi()) {
    ADD_FAILURE() << "peer missing under CI=true: danted";
  }
  // A server that accepts and never speaks: the owner lets go, the run
  // ends with the session's disconnect, bounded by its time-out.
  {
    nettest::Listener silent;
    Mount m(MountSettings(silent.port));
    const int fd = posixpeer::Accept(static_cast<int>(silent.s));
    ASSERT_GE(fd, 0);
    // The client's identification line: it now waits for the server's.
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(1, poll(&p, 1, kGuardS * 1000)) << line;
      ASSERT_EQ(1, read(fd, &c, 1)) << line;
      line += c;
    }
    EXPECT_EQ(0u, line.rfind("SSH-2.0-", 0)) << line;
    // The stop's graceful second and the disconnect's own second end it;
    // thirty seconds leave a loaded machine all the room it needs and
    // still tell a stop that waits for anything else.
    const auto t0 = Clock::now();
    ASSERT_TRUE(m.Release(kGuardS * 1000)) << m.events->Trace();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30)) << m.events->Trace();
    EXPECT_EQ(1u, m.events->All<ConnectionStoppedLog>().size()) << m.events->Trace();
    close(fd);
  }
}

}  // namespace

namespace {

// Through an SSH jump proxy: the nested jump connection to the sshd, whose
// tunnel carries the mount's connection to the same sshd.
TEST_F(ConnectionThreadSshd, ThroughAnSshJumpProxy) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) KRO_PEER_MISSING("no OpenSSH sftp-server");
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  RefPtr<Settings> s = MountSettings();
  s->m_proxySettings = Proxy(3, 0);
  s->m_jumpProxySettings = MountSettings();
  {
    std::string failure;
    RefPtr<Events> ev = ConnectAndStat(s, failure);
    EXPECT_EQ("", failure);
    // The mount's own events: one stop log, the connect through the jump
    // proxy; the jump connection's events carry the jump flag.
    std::vector<int> own, jump;
    for (const auto& e : ev->All<SshClient::Log>()) (e->m_jump ? jump : own).push_back(e->m_type);
    EXPECT_EQ(0, own.front()) << ev->Trace();
    EXPECT_EQ(1, own.back()) << ev->Trace();
    EXPECT_EQ(1, std::count(own.begin(), own.end(), 1)) << ev->Trace();
    EXPECT_EQ(1, std::count(jump.begin(), jump.end(), 0)) << ev->Trace();
    EXPECT_EQ(1, std::count(jump.begin(), jump.end(), AuthCompletedLog::kType)) << ev->Trace();
    EXPECT_EQ(1, std::count(own.begin(), own.end(), AuthCompletedLog::kType)) << ev->Trace();
    bool viaJump = false;
    for (const auto& c : ev->All<ConnectedLog>())
      if (!c->m_jump && c->m_viaProxy && c->m_proxyType == 3) viaJump = true;
    EXPECT_TRUE(viaJump) << ev->Trace();
    EXPECT_NE(std::string::npos, ev->Trace().find("Jump proxy: ")) << ev->Trace();
  }
  // The jump connection's session builds every interface; this connection
  // uses its tunnel manager.
  {
    Mount m(s);
    ASSERT_TRUE(m.thread->GetSftpStarter()) << m.events->Trace();
    ConnectionThread* nested = m.thread->GetNested();
    ASSERT_TRUE(nested);
    const ConnectionThread::Interfaces all = nested->GetInterfaces();
    EXPECT_TRUE(all.channelStarter && all.sftpStarter && all.spksManager && all.ftpBridgeManager && all.tnlManager &&
                all.termManager && all.pxrManager);
    EXPECT_TRUE(m.Release(kGuardS * 1000)) << m.events->Trace();
  }
  // A jump host that cannot be reached: the connect fails with the jump
  // text, and no stop log of the mount's own follows.
  {
    s->m_jumpProxySettings = MountSettings(nettest::ClosedPort());
    Mount m(s);
    RefPtr<ConnectFailedLog> failed;
    for (int i = 0; i < 2000 && !failed; ++i) {
      for (const auto& f : m.events->All<ConnectFailedLog>())
        if (!f->m_jump) failed = f;
      if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(failed) << m.events->Trace();
    EXPECT_EQ("Could not establish SSH jump proxy connection.", N(failed->m_error.Describe().AsSeq()));
    EXPECT_FALSE(m.thread->GetSftpStarter());
    for (const auto& st : m.events->All<ConnectionStoppedLog>()) EXPECT_TRUE(st->m_jump) << m.events->Trace();
  }
}

// An agent that signs only once its user has confirmed (a relay in front
// of ssh-agent that holds the signature back): meanwhile the connection
// keeps sending its keep-alives, and its owner's stop request ends it at
// once.
TEST_F(ConnectionThreadSshd, AnAgentWaitingForItsUserHoldsUpNothingElse) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) KRO_PEER_MISSING("no OpenSSH sftp-server");
  if (std::system("command -v ssh-agent >/dev/null && command -v ssh-add >/dev/null") != 0)
    KRO_PEER_MISSING("ssh-agent or ssh-add missing");
  logintest::TestAgent agent(m_dir);
  ASSERT_TRUE(agent.Up());
  ASSERT_TRUE(agent.AddNewKey("ed25519"));
  std::ofstream(m_dir + "/authorized_keys") << agent.PublicLine(0) << "\n";
  if (!m_sshd.Start("LogLevel DEBUG3\nAuthorizedKeysFile " + m_dir +
                    "/authorized_keys\nSubsystem sftp /usr/lib/openssh/sftp-server\n"))
    KRO_PEER_MISSING(m_sshd.Why());
  const std::string blob = agent.PublicBlob(0);
  auto settings = [&] {
    RefPtr<SshKeys::ClientKey> key(new SshKeys::ClientKey(
        SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(blob.data()), blob.size()), SeqPtr<WCHAR>()));
    RefPtr<Settings> s = MountSettings(0, RefPtr<Auth>(new PkAgentAuth({0, 1}, key)));
    s->m_options = RefPtr<QtSshOptions>(new QtSshOptions);
    s->m_options->m_sendBasedKeepAliveTimeoutMs = 300;
    return s;
  };
  const std::string signLog = m_dir + "/signs";
  auto signs = [&] {
    const std::string l = sshdpeer::ReadFile(signLog);
    return std::count(l.begin(), l.end(), '\n');
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  // The signature comes once the server has received three more
  // keep-alives: the login completes, and they went out while the agent
  // held it back.
  {
    agentpeers::ScriptedAgent relay("unix", m_dir + "/slow.sock", "relay",
                                    {agent.Socket(), "3:Received SSH2_MSG_IGNORE:" + m_sshd.LogPath(), signLog});
    ASSERT_TRUE(relay.Up());
    agentpeers::AuthSock sock(m_dir + "/slow.sock");
    std::string failure;
    RefPtr<Events> ev = ConnectAndStat(settings(), failure);
    EXPECT_EQ("", failure);
    EXPECT_EQ(1u, ev->All<PkAgentSignedLog>().size()) << ev->Trace();
    EXPECT_EQ(1, signs());
    const std::string log = m_sshd.Log();
    const size_t accepted = log.find("Accepted publickey");
    ASSERT_NE(accepted, std::string::npos) << log;
    const size_t queried = log.rfind("Postponed publickey", accepted);
    ASSERT_NE(queried, std::string::npos) << log;
    EXPECT_GE(count(log.substr(queried, accepted - queried), "Received SSH2_MSG_IGNORE"), 3u) << log;
  }

  // The agent waits for longer than the test: once it holds the signature
  // back, the owner lets go of the connection, which ends at once.
  {
    agentpeers::ScriptedAgent relay("unix", m_dir + "/stuck.sock", "relay", {agent.Socket(), "3600", signLog});
    ASSERT_TRUE(relay.Up());
    agentpeers::AuthSock sock(m_dir + "/stuck.sock");
    Mount m(settings());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kGuardS);
    while (signs() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(2, signs()) << m.events->Trace();
    // The clock of every component stands still from here: none of the
    // connection's timers comes due, so the stop that ends it is the
    // owner's request alone, while the agent still holds the signature
    // (the guard's minute is for a hang only).
    StrellDrivenClock held(GetTickCount64Compat());
    EXPECT_TRUE(m.Release(kGuardS * 1000)) << m.events->Trace();
    EXPECT_TRUE(m.events->All<AuthCompletedLog>().empty()) << m.events->Trace();
  }
}

}  // namespace
