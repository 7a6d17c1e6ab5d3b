// The connection thread without a server: the settings check, the prepared
// copy and its port deduction from stored host keys, the proxy request, the
// internal pipe names, and the thread's run around a stand-in session
// (events, published interfaces, setters while running, stopping).
#include "ssh/client/ConnectionThread.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/HostKeyToken.h"
#include "framework/StrellCtlST.h"
#include "framework/quanta/QtConnect.h"
#include "framework/quanta/QtCrypt.h"
#include "framework/quanta/QtTrigger.h"
#include "net/StrellEventTrigger.h"
#include "platform/Event.h"
#include "platform/Wait.h"
#include "ssh/client/ProxySettings.h"
#include "ssh/client/keys/HostKeyManager.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "ssh/client/logs/SshClientHostKeyLogs.h"
#include "tests/base/RegTestUtil.h"
#include "tests/ssh/SshKeygenKeys.h"

namespace {

using SshClient::ConnectionThread;
using SshClient::ProxySettings;
using SshClient::ProxySettingsData;
using SshClient::Settings;

// Each byte becomes one UTF-16 unit, so the result is right for ASCII text and as long as the
// input; a UTF-8 letter of two bytes would turn into two wrong units.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// The reverse of W by plain truncation: a unit above 0xFF loses its high byte, so compare ASCII
// text with it.
std::string N(SeqPtr<WCHAR> w) {
  std::string s;
  for (WCHAR c : w) s.push_back(static_cast<char>(c));
  return s;
}
// The wide copy is a named local because the SeqPtr points into it and it has to live until the
// QtStr is built.
RefPtr<QtStr> Str(const std::string& s) {
  const std::u16string w = W(s);
  return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(w.data(), w.size())));
}

// Keeps every event; posted from the connection thread, read by the test.
class Events : public SshClient::Logger {
 public:
  // Storing the reference keeps the event alive after the connection thread has let go of it; the
  // lock guards the vector against a test reading it at that moment.
  void Log(const RefPtr<SshClient::Log>& e) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back(e);
  }
  // Gives the m_type values in order of arrival. Tests compare the whole vector, so an extra,
  // missing or reordered event fails them.
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<int> c;
    for (const auto& e : m_events) c.push_back(e->m_type);
    return c;
  }
  // Returns a copy, so that the caller can walk through the events without holding the lock while
  // more arrive.
  std::vector<RefPtr<SshClient::Log>> All() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_events;
  }
  // Finds the earliest event whose dynamic type is E or derives from it, and returns an empty
  // reference if there is none. The reference is made under the lock and stays usable after it.
  template <class E>
  RefPtr<E> First() {
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& e : m_events)
      if (auto* x = dynamic_cast<E*>(e.Get())) return RefPtr<E>(x);
    return RefPtr<E>();
  }
  // Waits until a stop log has come, at most `ms`.
  bool WaitStopped(int ms) {
    // Polls in steps of 10 ms, so 60000 gives 6000 looks, and a value below 10 returns false
    // without looking once. The lock must not be held here: First takes it itself and std::mutex
    // is not recursive.
    for (int i = 0; i < ms / 10; ++i) {
      // A failed connect counts as an end as well, so a test does not sit out the whole time when
      // the thread ends that way.
      if (First<SshClient::ConnectionStoppedLog>() || First<SshClient::ConnectFailedLog>()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex m_lock;
  std::vector<RefPtr<SshClient::Log>> m_events;
};

// A profile handler that notes the path it was asked for and then throws or hands out a prepared
// file. The path is noted before the throw, so a test can check it after a failure too.
class NoProfile : public SshClient::Profile {
 public:
  RefPtr<SshClient::ProfileFile> Open(const RefPtr<QtStr>& path) override {
    opened = N(path->AsSeq());
    if (fail) throw WLitException(u"cannot open the profile");
    return file;
  }
  std::string opened;
  // Failing is the default: a test that passes a fresh handler and expects success thereby shows
  // that it did not need an opened profile.
  bool fail = true;
  RefPtr<SshClient::ProfileFile> file;
};

// A profile file with given host keys and proxy settings, or failing.
class TestProfileFile : public SshClient::ProfileFile {
 public:
  RefPtr<QtStr> GetPath() const override { return Str("/profiles/test.tsk"); }
  void LoadSettings(Settings& s, const Settings::MessageCallback&) override {
    // An empty jumpHost doubles as the switch for a profile that cannot be read; a test that wants
    // loading to work must set it.
    if (jumpHost.empty()) throw WLitException(u"profile cannot be read");
    RefPtr<QtConnect> c(new QtConnect);
    c->m_host = RefPtrConst<QtStr>(Str(jumpHost).Get());
    c->m_port = 2022;
    // Only the connect part is filled in; the other settings stay as the caller passed them.
    s.m_connect = c;
  }
  RefPtr<ProxySettings> GetProxySettings() override {
    if (failProxy) throw WLitException(u"proxy settings damaged");
    return proxy;
  }
  std::vector<RefPtr<SshKeys::HostKey>> GetHostKeys() override {
    if (failKeys) throw WLitException(u"host keys damaged");
    return keys;
  }
  bool SaveHostKey(const SshKeys::HostKey&) override { return false; }
  bool RemoveAutoSavedHostKey(const SshKeys::HostKeyToken&) override { return false; }
  std::map<uint32_t, RefPtr<SshKeys::KeypairToken>> GetKeypairs() override { return {}; }
  // Tests change these fields between calls on the same object, and the next read sees the change,
  // since the settings hold a reference to this file and not a copy.
  std::vector<RefPtr<SshKeys::HostKey>> keys;
  RefPtr<ProxySettings> proxy;
  bool failKeys = false, failProxy = false;
  std::string jumpHost;
};

RefPtr<QtConnect> Connect(const std::string& host, uint16_t port) {
  RefPtr<QtConnect> c(new QtConnect);
  c->m_host = RefPtrConst<QtStr>(Str(host).Get());
  c->m_port = port;
  return c;
}

// Settings that use no store of the user.
RefPtr<Settings> Base(const std::string& host = "server.example.com", uint16_t port = 22) {
  RefPtr<Settings> s(new Settings);
  s->m_connect = Connect(host, port);
  s->m_version = Str("SSH-2.0-KroTest");
  // Keeps the tests independent of what the user running them has stored. Port0 clears this again
  // for the tests that need the global host keys.
  s->m_noGlobalSettings = true;
  return s;
}

// Builds proxy settings that are in use. The type numbers, as the tables below use them, are 0 for
// SOCKS4, 1 for SOCKS5, 2 for HTTP and 3 for the SSH jump proxy.
RefPtr<ProxySettings> Proxy(uint32_t type, const std::string& host, uint32_t port, const std::string& user = "",
                            const std::string& pass = "") {
  RefPtr<ProxySettings> p(new ProxySettings);
  p->m_usingProxy = true;
  p->m_proxyType = static_cast<ProxySettingsData::ProxyType>(type);
  // The temporary wide string lives until the end of this statement, which covers the assignment.
  // The narrow length fits because W makes one unit per byte.
  p->m_server = SeqPtr<WCHAR>(W(host).data(), host.size());
  p->m_port = port;
  p->m_userName = SeqPtr<WCHAR>(W(user).data(), user.size());
  // An empty password is not set at all, so the tests can tell "no password" from a password that
  // was given. The bytes go in unconverted.
  if (!pass.empty()) p->SetPassword(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(pass.data()), pass.size()));
  return p;
}

// Turns the outcome into text so that a table row can expect either "ok" or the exact message. An
// exception that is not a WException passes through and fails the test.
std::string CheckResult(bool jump, const RefPtr<Settings>& s, bool withProfile) {
  try {
    ConnectionThread::CheckSettings(jump, s, withProfile ? RefPtr<SshClient::Profile>(new NoProfile) : RefPtr<SshClient::Profile>());
    return "ok";
  } catch (const WException& e) {
    return N(e.GetDescription());
  }
}

TEST(ConnectionSettingsCheck, RefusalsInOrder) {
  // The settings come from a function, so each row starts from a fresh Base, which passes the
  // check, and spoils or adds just what its name says.
  struct Row {
    const char* name;
    std::function<RefPtr<Settings>()> make;
    bool jump;
    bool profile;
    std::string expect;
  };
  const std::vector<Row> rows = {
      {"no settings", [] { return RefPtr<Settings>(); }, false, true, "ConnectionThread: no settings set"},
      {"no connect",
       [] {
         RefPtr<Settings> s = Base();
         s->m_connect = RefPtr<QtConnect>();
         return s;
       },
       false, true, "ConnectionThread: incomplete connect settings"},
      {"empty host", [] { return Base(""); }, false, true, "ConnectionThread: incomplete connect settings"},
      {"no profile handler", [] { return Base(); }, false, false, "ConnectionThread: no profile handler set"},
      {"jump thread needs no profile handler", [] { return Base(); }, true, false, "ok"},
      {"jump proxy without profile path or jump settings",
       [] {
         RefPtr<Settings> s = Base();
         // A jump proxy needs no host or port of its own; what is missing here is a source for the
         // jump connection, either a profile path or jump settings.
         s->m_proxySettings = Proxy(3, "", 0);
         return s;
       },
       false, true, "ConnectionThread: incomplete jump proxy connect settings"},
      {"the same on a jump thread",
       [] {
         RefPtr<Settings> s = Base();
         // The same settings pass with the jump flag, because a jump thread does not go through a
         // further jump proxy; the JumpProxy test below shows it connecting directly.
         s->m_proxySettings = Proxy(3, "", 0);
         return s;
       },
       true, true, "ok"},
      {"jump proxy with jump settings",
       [] {
         RefPtr<Settings> s = Base();
         s->m_proxySettings = Proxy(3, "", 0);
         s->m_jumpProxySettings = Base("jump.example.com");
         return s;
       },
       false, true, "ok"},
      {"jump proxy with a profile path",
       [] {
         RefPtr<Settings> s = Base();
         s->m_proxySettings = Proxy(3, "", 0);
         // The path alone satisfies the check. The handler would throw on Open, so the expected
         // "ok" also shows that the profile need not be readable at this point.
         s->m_proxySettings->m_sshProfilePath = SeqPtr<WCHAR>(u"C:\\jump.tsk");
         return s;
       },
       false, true, "ok"},
      {"SOCKS5 without host",
       [] {
         RefPtr<Settings> s = Base();
         // The port is valid, so the refusal can come from the empty host alone.
         s->m_proxySettings = Proxy(1, "", 1080);
         return s;
       },
       false, true, "ConnectionThread: no proxy server address set"},
      {"proxy not in use",
       [] {
         RefPtr<Settings> s = Base();
         s->m_proxySettings = Proxy(1, "", 1080);
         // With the proxy switched off, the same empty host no longer matters.
         s->m_proxySettings->m_usingProxy = false;
         return s;
       },
       false, true, "ok"},
      {"no version",
       [] {
         RefPtr<Settings> s = Base();
         s->m_version = RefPtr<QtStr>();
         return s;
       },
       false, true, "ConnectionThread: no version setting set"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.expect, CheckResult(r.jump, r.make(), r.profile)) << r.name;
}

// Host keys in a registry folder of the test's own.
class PortDeduction : public ::testing::Test {
 protected:
  // A fresh folder per test means that no keys are stored at the start, which the first
  // expectation of 22 relies on. TearDown needs the returned path to remove it.
  void SetUp() override { dir_ = regtest::UseFreshRegistry(); }
  void TearDown() override { regtest::RemoveTree(dir_); }

  // Makes a host key entry for a host and port. The kind is an index into keygen::Kinds();
  // different indexes give the entries of a test different key blobs, and at() throws if the index
  // is out of range.
  static RefPtr<SshKeys::HostKey> Key(const std::string& host, uint32_t port, size_t kind) {
    const std::string& blob = keygen::Get(keygen::Kinds().at(kind).first).blob;
    uint64_t info = 0;
    const std::u16string h = W(host);
    return RefPtr<SshKeys::HostKey>(new SshKeys::HostKey(
        SeqPtr<WCHAR>(h.data(), h.size()),
        port, SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(blob.data()), blob.size()), info));
  }
  static void Store(const RefPtr<SshKeys::HostKey>& k) {
    // The manager is gone when this returns, so the later deductions find the key through the
    // registry folder and not through this object.
    SshClient::HostKeyManager m;
    m.Insert(k.GetRef());
  }
  // Port of the prepared copy and the abort reasons logged.
  static std::pair<uint32_t, std::vector<int>> Prepare(const RefPtr<Settings>& s, RefPtr<Events> ev = RefPtr<Events>(new Events)) {
    // Prepares for a main thread, not a jump thread. The logger is the caller's Events object when
    // one is passed, so a test can look for further events afterwards.
    RefPtr<Settings> copy = ConnectionThread::PrepareSettings(false, s, RefPtr<SshClient::Logger>(ev.Get()));
    std::vector<int> reasons;
    // Other kinds of events are passed over here; an empty list therefore means that no deduction
    // was given up, not that nothing was logged.
    for (const auto& e : ev->All())
      if (auto* p = dynamic_cast<SshClient::PortDeductionAbortedLog*>(e.Get())) reasons.push_back(p->m_reason);
    // The caller's settings must not be the object that receives the deduced port.
    EXPECT_NE(copy.Get(), s.Get());
    return {copy->m_connect->m_port, reasons};
  }
  static RefPtr<Settings> Port0(const std::string& host = "server.example.com") {
    RefPtr<Settings> s = Base(host, 0);
    // Base shuts the global settings out; here they have to take part, because the stored keys are
    // what the port is deduced from. Port 0 is what asks for the deduction.
    s->m_noGlobalSettings = false;
    return s;
  }

  std::string dir_;
};

// The steps build on each other: keys stored or added to the profile stay for the steps after
// them, so moving a step changes the ports expected later.
TEST_F(PortDeduction, FromStoredHostKeys) {
  using R = std::pair<uint32_t, std::vector<int>>;
  // Nothing stored: 22 without a log.
  EXPECT_EQ(R(22, {}), Prepare(Port0()));

  Store(Key("server.example.com", 2222, 0));
  // One global key under 2222; host names differing in case match it.
  EXPECT_EQ(R(2222, {}), Prepare(Port0()));
  EXPECT_EQ(R(2222, {}), Prepare(Port0("SERVER.Example.COM")));

  // A profile key of the same host under the same port agrees.
  RefPtr<TestProfileFile> profile(new TestProfileFile);
  profile->keys.push_back(Key("Server.example.com", 2222, 1));
  // A key of another host under port 23 must not count. If it did, the ports 2222 and 23 would
  // disagree and the result would be 22 with reason 1.
  profile->keys.push_back(Key("other.example.com", 23, 1));
  RefPtr<Settings> withProfile = Port0();
  // The settings refer to the same object as the local variable, so the key pushed further down is
  // seen by the next Prepare.
  withProfile->m_profileFile = RefPtr<SshClient::ProfileFile>(profile.Get());
  EXPECT_EQ(R(2222, {}), Prepare(withProfile));
  // ... and one under another port makes them ambiguous.
  profile->keys.push_back(Key("server.example.com", 22, 2));
  // The global key says 2222 and the profile now says both 2222 and 22. Port 22 is the fallback
  // here and not a match, which the logged reason 1 makes visible.
  EXPECT_EQ(R(22, {1}), Prepare(withProfile));
  // The profile's keys are not read when the settings forbid them.
  withProfile->m_noProfileHostKeys = true;
  // With the profile left out, the global key under 2222 is the single voice again, so the
  // ambiguity is gone.
  EXPECT_EQ(R(2222, {}), Prepare(withProfile));

  // Two global keys under 22 and 2222.
  Store(Key("server.example.com", 22, 3));
  EXPECT_EQ(R(22, {1}), Prepare(Port0()));
  // The global store is not read when the settings forbid it.
  RefPtr<Settings> noGlobal = Port0();
  noGlobal->m_noGlobalHostKeys = true;
  // No key is left to consider, which is the case of nothing stored: 22 and no reason logged,
  // unlike the ambiguous 22 above.
  EXPECT_EQ(R(22, {}), Prepare(noGlobal));
}

TEST_F(PortDeduction, ConfiguredKeysAndFailures) {
  using R = std::pair<uint32_t, std::vector<int>>;
  // This key would give 2222 if the store were consulted, so each 22 below shows that it was not
  // used.
  Store(Key("server.example.com", 2222, 0));
  // A fingerprint or a blob: 22 with reason 0, no store read.
  RefPtr<Settings> fp = Port0();
  // The text is no complete fingerprint; an entry in the list is enough to stop the deduction.
  fp->m_hostKeyFingerprints.push_back(Str("SHA256:abc").Get());
  EXPECT_EQ(R(22, {0}), Prepare(fp));
  RefPtr<Settings> blob = Port0();
  // Likewise an empty blob counts by its presence.
  blob->m_hostKeys.push_back(new QtBytes);
  EXPECT_EQ(R(22, {0}), Prepare(blob));
  // A port given stays, whatever is stored.
  EXPECT_EQ(R(2200, {}), Prepare(Base("server.example.com", 2200)));

  // The profile's keys cannot be listed: its event, then reason 3.
  RefPtr<TestProfileFile> profile(new TestProfileFile);
  profile->failKeys = true;
  RefPtr<Settings> s = Port0();
  s->m_profileFile = RefPtr<SshClient::ProfileFile>(profile.Get());
  RefPtr<Events> ev(new Events);
  // The stored global key under 2222 is still readable, yet the result is 22: with part of the
  // keys unknown, the port is not deduced from the rest.
  EXPECT_EQ(R(22, {3}), Prepare(s, ev));
  RefPtr<SshClient::HkProfileKeysListFailedLog> failed = ev->First<SshClient::HkProfileKeysListFailedLog>();
  ASSERT_TRUE(failed);
  EXPECT_EQ("/profiles/test.tsk", N(failed->m_profile->AsSeq()));
  // The text thrown by the profile file has to arrive unchanged in the event.
  EXPECT_EQ("host keys damaged", N(failed->m_error.Describe().AsSeq()));

  // The original settings never change.
  EXPECT_EQ(0, s->m_connect->m_port);
}

TEST(ConnectionSettingsPrepare, UnsupportedAlgorithmsAreLoggedWithTheJumpFlag) {
  RefPtr<Settings> s = Base();
  // One cipher that is supported and one invented name: the copy must keep the first, the log must
  // name the second, and the original must still hold both.
  s->m_encrAlgs = Str("aes128-ctr,no-such-cipher@example.com");
  RefPtr<Events> ev(new Events);
  RefPtr<Settings> copy = ConnectionThread::PrepareSettings(true, s, RefPtr<SshClient::Logger>(ev.Get()));
  RefPtr<SshClient::UnsupportedAlgsIgnoredLog> log = ev->First<SshClient::UnsupportedAlgsIgnoredLog>();
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->m_jump);
  EXPECT_EQ(2, log->m_algKind);
  EXPECT_EQ("no-such-cipher@example.com", N(log->m_algs.AsSeq()));
  EXPECT_EQ("aes128-ctr", N(copy->m_encrAlgs->AsSeq()));
  EXPECT_EQ("aes128-ctr,no-such-cipher@example.com", N(s->m_encrAlgs->AsSeq()));
  // Without a logger nothing is built, and the copy is the same.
  EXPECT_EQ("aes128-ctr",
            N(ConnectionThread::PrepareSettings(false, s, RefPtr<SshClient::Logger>())->m_encrAlgs->AsSeq()));
}

// A thread that is never started, to ask for its proxy request.
struct Resolver {
  // Sets the thread up in the order Create, then the setters. Create has to come first because the
  // holder is empty before it, and the setters are accepted because the thread is not running.
  explicit Resolver(const RefPtr<Settings>& s, RefPtr<SshClient::Profile> profile = RefPtr<SshClient::Profile>()) {
    ConnectionThread::Create(thread);
    thread->SetSettings(s);
    thread->SetLogger(RefPtr<SshClient::Logger>(events.Get()));
    thread->SetProfile(profile);
  }
  RefPtr<QtConnectProxy> Resolve() { return thread->ResolveProxySettings(); }
  RefPtr<Events> events{new Events};
  SshClient::ThreadHolder thread;
};

// Gives the decrypted password as text, with "-" for a missing one, so that a missing and an empty
// password stay distinct in the tables.
std::string Plain(const RefPtrConst<QtCrypt>& c) {
  if (!c) return "-";
  datavect<unsigned char> p;
  // GetPlainFromCrypt is called on a non-const object while the request holds a const reference,
  // hence the cast.
  const_cast<QtCrypt&>(c.GetRef()).GetPlainFromCrypt(p);
  return std::string(reinterpret_cast<const char*>(p.data()), p.size());
}

TEST(ConnectionProxyResolution, RequestPerProxyType) {
  // Holds the proxy settings and the request expected from them. "-" in host, user or pass stands
  // for a field that is not set.
  struct Row {
    const char* name;
    RefPtr<ProxySettings> proxy;
    int type;
    std::string host;
    std::string user;
    std::string pass;
  };
  RefPtr<ProxySettings> bypassed = Proxy(1, "proxy.example.com", 1080, "u", "p");
  {
    auto* b = new SshClient::DnsNameBypass;
    // The pattern covers target.example.com, the host the loop connects to, so this proxy is
    // skipped although it is complete and in use.
    b->m_dnsName = SeqPtr<WCHAR>(u"*.example.com");
    bypassed->m_proxyBypassList.attach_back(b);
  }
  RefPtr<ProxySettings> unused = Proxy(1, "proxy.example.com", 1080);
  unused->m_usingProxy = false;
  // The request numbers its types differently: 0 is a direct connection, and the settings' 0, 1
  // and 2 become 1, 2 and 3. Credentials can get lost on the way: SOCKS4 passes on neither user
  // nor password, and HTTP drops a password that comes without a user.
  const std::vector<Row> rows = {
      {"no proxy settings", RefPtr<ProxySettings>(), 0, "-", "-", "-"},
      {"proxy not in use", unused, 0, "-", "-", "-"},
      {"bypassed host", bypassed, 0, "-", "-", "-"},
      {"SOCKS4 with user", Proxy(0, "proxy.example.com", 1080, "alice", "pw"), 1, "proxy.example.com", "-", "-"},
      {"SOCKS5", Proxy(1, "proxy.example.com", 1081), 2, "proxy.example.com", "-", "-"},
      {"SOCKS5 with user", Proxy(1, "proxy.example.com", 1081, "alice", "s3cret"), 2, "proxy.example.com", "alice", "s3cret"},
      {"HTTP with user, no password", Proxy(2, "web.example.net", 3128, "bob"), 3, "web.example.net", "bob", "-"},
      {"HTTP without user", Proxy(2, "web.example.net", 3128, "", "pw"), 3, "web.example.net", "-", "-"},
  };
  for (const Row& r : rows) {
    RefPtr<Settings> s = Base("target.example.com", 2200);
    s->m_proxySettings = r.proxy;
    // A new thread and event list per row keeps one row's events out of the next row's check.
    Resolver res(s);
    RefPtr<QtConnectProxy> q = res.Resolve();
    ASSERT_TRUE(q) << r.name;
    // Compared by address: the request refers to the connect object of the settings itself,
    // whatever the proxy.
    EXPECT_EQ(s->m_connect.Get(), q->m_connect.Get()) << r.name;
    EXPECT_EQ(r.type, static_cast<int>(q->m_proxyType)) << r.name;
    EXPECT_EQ(r.host, q->m_proxyHost ? N(q->m_proxyHost->AsSeq()) : "-") << r.name;
    // A row that expects a direct connection may have no proxy settings at all, so reading their
    // port there could go through an empty reference.
    if (r.type != 0) {
      EXPECT_EQ(r.proxy->m_port, q->m_proxyPort) << r.name;
    }
    EXPECT_EQ(r.user, q->m_proxyUser ? N(q->m_proxyUser->AsSeq()) : "-") << r.name;
    EXPECT_EQ(r.pass, Plain(q->m_proxyPass)) << r.name;
    EXPECT_TRUE(res.events->Codes().empty()) << r.name;
  }
}

TEST(ConnectionProxyResolution, ProfileProxySettings) {
  RefPtr<TestProfileFile> profile(new TestProfileFile);
  // The settings have no proxy of their own, so the profile's SOCKS5 proxy is taken; its type 1
  // comes out as 2 in the request.
  profile->proxy = Proxy(1, "profile-proxy.example.com", 1080);
  RefPtr<Settings> s = Base();
  s->m_profileFile = RefPtr<SshClient::ProfileFile>(profile.Get());
  {
    Resolver res(s);
    EXPECT_EQ(2, static_cast<int>(res.Resolve()->m_proxyType));
  }
  {
    // Forbidden: a direct request.
    s->m_noProfileProxySettings = true;
    Resolver res(s);
    EXPECT_EQ(0, static_cast<int>(res.Resolve()->m_proxyType));
    // The settings are shared by the three blocks; without this reset the last one would skip the
    // profile and not meet its failure.
    s->m_noProfileProxySettings = false;
  }
  {
    // Unreadable: its event, and no request.
    profile->failProxy = true;
    Resolver res(s);
    // An empty result means failure and is not the same as a request of type 0: the connection
    // must not silently go direct when the proxy is unknown.
    EXPECT_FALSE(res.Resolve());
    RefPtr<SshClient::ProxySettingsFailedLog> log = res.events->First<SshClient::ProxySettingsFailedLog>();
    ASSERT_TRUE(log);
    EXPECT_EQ("/profiles/test.tsk", N(log->m_profile->AsSeq()));
    EXPECT_EQ("proxy settings damaged", N(log->m_error.Describe().AsSeq()));
  }
}

TEST(ConnectionProxyResolution, JumpProxy) {
  // The profile's proxy settings name a jump proxy but no profile path.
  RefPtr<TestProfileFile> profile(new TestProfileFile);
  profile->proxy = Proxy(3, "", 0);
  RefPtr<Settings> s = Base();
  s->m_profileFile = RefPtr<SshClient::ProfileFile>(profile.Get());
  {
    Resolver res(s, RefPtr<SshClient::Profile>(new NoProfile));
    // Caught by hand rather than with EXPECT_THROW, because the message is to be compared as well.
    try {
      res.Resolve();
      ADD_FAILURE() << "no exception";
    } catch (const WException& e) {
      EXPECT_EQ("ConnectionThread: no SSH jump proxy profile path set", N(e.GetDescription()));
    }
  }
  // A jump profile that cannot be opened: its event, no request, no thread.
  profile->proxy->m_sshProfilePath = SeqPtr<WCHAR>(u"C:\\jump.tsk");
  {
    // Kept in a variable of its own so that the path it was asked for can be read after the call.
    RefPtr<NoProfile> handler(new NoProfile);
    Resolver res(s, RefPtr<SshClient::Profile>(handler.Get()));
    EXPECT_FALSE(res.Resolve());
    EXPECT_EQ("C:\\jump.tsk", handler->opened);
    EXPECT_EQ(std::vector<int>{5}, res.events->Codes());
    EXPECT_FALSE(res.thread->GetNested());
  }
  // A readable one: loaded, then the nested thread with its settings.
  {
    RefPtr<TestProfileFile> jumpFile(new TestProfileFile);
    // A host name that is not empty is what makes LoadSettings succeed.
    jumpFile->jumpHost = "jump.example.com";
    RefPtr<NoProfile> handler(new NoProfile);
    handler->fail = false;
    handler->file = RefPtr<SshClient::ProfileFile>(jumpFile.Get());
    Resolver res(s, RefPtr<SshClient::Profile>(handler.Get()));
    RefPtr<QtConnectProxy> q = res.Resolve();
    ASSERT_TRUE(q);
    // The main request itself is direct; the way through the jump host is the work of the nested
    // thread checked next.
    EXPECT_EQ(0, static_cast<int>(q->m_proxyType));
    EXPECT_EQ(std::vector<int>{7}, res.events->Codes());
    // A plain pointer without a reference of its own, so it is used only while res, which holds
    // the outer thread, is in scope.
    ConnectionThread* nested = res.thread->GetNested();
    ASSERT_TRUE(nested);
    EXPECT_TRUE(nested->IsJump());
    // A jump thread resolves its own jump proxy as a direct connection.
    RefPtr<QtConnectProxy> inner = nested->ResolveProxySettings();
    ASSERT_TRUE(inner);
    // Host and port 2022 are the ones LoadSettings wrote, which shows that the nested thread got
    // the loaded profile settings and not those of the main connection.
    EXPECT_EQ("jump.example.com", N(inner->m_connect->m_host->AsSeq()));
    EXPECT_EQ(2022, inner->m_connect->m_port);
    EXPECT_EQ(0, static_cast<int>(inner->m_proxyType));
  }
  // Jump settings in the settings themselves: no profile is opened; they
  // take the main settings' version when they have none.
  {
    RefPtr<Settings> own = Base();
    own->m_proxySettings = Proxy(3, "", 0);
    own->m_jumpProxySettings = Base("jump2.example.com", 2023);
    // Settings without a version are refused by CheckSettings, so they could not be used for a
    // connection as they stand.
    own->m_jumpProxySettings->m_version = RefPtr<QtStr>();
    RefPtr<NoProfile> handler(new NoProfile);
    Resolver res(own, RefPtr<SshClient::Profile>(handler.Get()));
    ASSERT_TRUE(res.Resolve());
    // Open would have noted the path, so an unchanged field shows that it was not called.
    EXPECT_EQ("", handler->opened);
    ASSERT_TRUE(res.thread->GetNested());
    RefPtr<QtConnectProxy> inner = res.thread->GetNested()->ResolveProxySettings();
    EXPECT_EQ("jump2.example.com", N(inner->m_connect->m_host->AsSeq()));
  }
}

TEST(ConnectionPipeNames, FormAndFreshness) {
  // Both names are made on this thread, so process and thread id agree and the names can differ in
  // the last part alone.
  const basic_ncstring<WCHAR> a = ConnectionThread::MakePipeName();
  const basic_ncstring<WCHAR> b = ConnectionThread::MakePipeName();
  const std::string na = N(a.AsSeq()), nb = N(b.AsSeq());
  // With two ids of at most 8 hex digits the head takes up to 43 characters and the terminator, so
  // 64 is enough.
  char head[64];
  snprintf(head, sizeof head, "\\\\.\\pipe\\DaVovUdadad-%X-%X-SSH-", GetCurrentProcessId(), GetCurrentThreadId());
  EXPECT_EQ(head, na.substr(0, strlen(head)));
  // regex_match has to match the whole rest: exactly 32 upper-case hex digits and nothing after
  // them.
  EXPECT_TRUE(std::regex_match(na.substr(strlen(head)), std::regex("[0-9A-F]{32}"))) << na;
  EXPECT_EQ(na.substr(0, strlen(head)), nb.substr(0, strlen(head)));
  EXPECT_NE(na.substr(strlen(head)), nb.substr(strlen(head)));
}

// --- the thread around a stand-in session --------------------------------

class TestStarter : public SshClient::Sftp::Session::Starter {
 public:
  void StartSession(const RefPtr<SshClient::Sftp::Session::Exchange>&,
                    const RefPtr<SshClient::Sftp::Session::Callbacks>&, const RefPtr<QtStr>&, uint32_t) override {}
};

// Ends at once with an error, or when one of its stop events is signalled
// (the graceful one only when `obeyGraceful`), seen through event triggers
// as the client session's disconnectors see them.
class StandInSession : public StrellComponent {
 public:
  StandInSession(bool fail, bool obeyGraceful)
      : m_inGraceful(this), m_inAbortive(this), m_inTriggerErrors(this), m_fail(fail), m_obeyGraceful(obeyGraceful) {}
  // Reads the two stop events out of inputs, so ConfigureSession must have filled that field
  // before the children are set up.
  void SetUpChildren() override {
    StrellCtlST* ctl = GetController();
    Watch(ctl, inputs.gracefulStop, m_inGraceful, u"gracefulDisconnector");
    Watch(ctl, inputs.abortiveStop, m_inAbortive, u"abortiveDisconnector");
  }
  void Run() override {
    // Thrown before the first wait, so a failing session ends by itself and needs no stop event.
    if (m_fail) throw Exit(ErrCls::Strell, 3, u"stand-in session failed");
    StrellCtlST* ctl = GetController();
    for (;;) {
      // Looked at before the graceful port, so that the abortive stop wins when both have come.
      InPort* a = &m_inAbortive;
      if (ctl->GetQuantum(&a, 1)) {
        endedBy = "abortive";
        return;
      }
      InPort* g = &m_inGraceful;
      // The order of the two conditions matters: the quantum is taken from the port even if the
      // graceful stop is to be ignored. Left in the port, it would end the wait below at once,
      // again and again.
      if (ctl->GetQuantum(&g, 1) && m_obeyGraceful) {
        endedBy = "graceful";
        return;
      }
      // Waits on both ports, since a session that ignored the graceful stop still has to wake up
      // for the abortive one.
      InPort* waits[2] = {&m_inGraceful, &m_inAbortive};
      ctl->WaitInPort(waits, 2);
    }
  }
  ConnectionThread::SessionInputs inputs;
  // Static because the session belongs to the thread and may be gone when the test reads the
  // result. It has no lock: tests clear it before they let the holder go and read it after the
  // stop log has been seen.
  static std::string endedBy;

 private:
  // Turns a stop event into a quantum at the given port. The trigger is linked and added first and
  // then handed the event's handle; the raw pointer t stays usable after the OwnPtr has moved on,
  // because the controller now holds the component.
  void Watch(StrellCtlST* ctl, const RefPtr<QtHandle>& event, InPort& into, const char16_t* name) {
    auto* t = new StrellEventTrigger;
    StrellLinks links;
    links.Add(&t->m_triggerOut, &into);
    links.Add(&t->GetErrorOutPort(), &m_inTriggerErrors);
    ctl->AddComponent(OwnPtr<StrellComponent>(t), SeqPtr<WCHAR>(name), links, ComponentRole::Dependent);
    ctl->Deliver(&t->m_handleIn, RefPtr<Quantum>(new QtHandle(event->Get(), false)));
  }
  AutoInPort<QtTrigger> m_inGraceful, m_inAbortive;
  AutoInPort<QtError> m_inTriggerErrors;
  bool m_fail, m_obeyGraceful;
};
std::string StandInSession::endedBy;

// Replaces just the making, configuring and publishing of the session; the settings check, the
// logging, the stopping and the refusal of setters are those of ConnectionThread itself.
class StandInThread : public ConnectionThread {
 public:
  StandInThread(bool fail, bool obeyGraceful) : m_fail(fail), m_obeyGraceful(obeyGraceful) {}
  uint32_t mask = 0;

 protected:
  OwnPtr<StrellComponent> CreateSession(uint32_t m) override {
    mask = m;
    return OwnPtr<StrellComponent>(new StandInSession(m_fail, m_obeyGraceful));
  }
  void ConfigureSession(StrellComponent& s, const SessionInputs& in) override {
    // The cast relies on CreateSession above, which makes no other kind of session.
    static_cast<StandInSession&>(s).inputs = in;
  }
  void TakeInterfaces(StrellComponent&, Interfaces& out) override {
    // Publishes the starter only if its bit was selected; the other interfaces stay empty.
    if (mask & kSftpStarter) out.sftpStarter = RefPtr<SshClient::Sftp::Session::Starter>(new TestStarter);
  }

 private:
  bool m_fail, m_obeyGraceful;
};

// Sets up a thread ready to start, with the SFTP starter selected. The test calls Start itself, so
// it can also look at the state before that.
struct StandInRun {
  StandInRun(bool fail, bool obeyGraceful, RefPtr<Settings> s = Base()) {
    // The raw pointer is kept to read the mask later; the holder keeps the thread alive, so
    // thread_ must not be used once the holder has been reset.
    thread_ = new ThreadFinal<StandInThread>(fail, obeyGraceful);
    ConnectionThread::Create(holder, thread_);
    holder->SetSettings(s);
    holder->SetProfile(RefPtr<SshClient::Profile>(new NoProfile));
    holder->SetLogger(RefPtr<SshClient::Logger>(events.Get()));
    holder->SelectInterfaces(ConnectionThread::kSftpStarter);
  }
  RefPtr<Events> events{new Events};
  SshClient::ThreadHolder holder;
  ThreadFinal<StandInThread>* thread_;
};

TEST(ConnectionThreadRun, NeverStartedAndFailingBeforePublishing) {
  {
    StandInRun r(false, true);
    // A thread that was not started gives an empty starter right away instead of waiting for one.
    EXPECT_FALSE(r.holder->GetSftpStarter());
  }
  {
    // The check fails: the starter is empty once the thread ended.
    RefPtr<Settings> s = Base();
    s->m_version = RefPtr<QtStr>();
    StandInRun r(false, true, s);
    r.holder->Start();
    // Called straight after Start: it waits until the interfaces are published or the thread has
    // ended, and here the check fails before anything is published.
    EXPECT_FALSE(r.holder->GetSftpStarter());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(r.holder->GetDoneEvent(), 60000));
    // Exactly two events in this order: even a failed check is reported between a start and a
    // single stop.
    EXPECT_EQ((std::vector<int>{0, 1}), r.events->Codes());
    RefPtr<SshClient::ConnectionStoppedLog> stop = r.events->First<SshClient::ConnectionStoppedLog>();
    EXPECT_TRUE(stop->m_withError);
    EXPECT_EQ("ConnectionThread: no version setting set", N(stop->m_error.Describe().AsSeq()));
  }
}

TEST(ConnectionThreadRun, SessionErrorGivesOneStopLogWithTheError) {
  StandInRun r(true, true);
  r.holder->Start();
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(r.holder->GetDoneEvent(), 60000));
  EXPECT_EQ((std::vector<int>{0, 1}), r.events->Codes());
  RefPtr<SshClient::ConnectionStoppedLog> stop = r.events->First<SshClient::ConnectionStoppedLog>();
  EXPECT_TRUE(stop->m_withError);
  // Searched for instead of compared whole, so the description may carry more text around the
  // session's own.
  EXPECT_NE(std::string::npos, N(stop->m_error.Describe().AsSeq()).find("stand-in session failed"))
      << N(stop->m_error.Describe().AsSeq());
  // The selection made before Start has to reach CreateSession unchanged.
  EXPECT_EQ(ConnectionThread::kSftpStarter, r.thread_->mask);
}

TEST(ConnectionThreadRun, PublishesSetterRefusalAndGracefulStop) {
  StandInRun r(false, true);
  r.holder->Start();
  // Getting a starter proves that the thread is up and has published, so the refusals below do not
  // depend on timing.
  RefPtr<SshClient::Sftp::Session::Starter> starter = r.holder->GetSftpStarter();
  EXPECT_TRUE(starter);
  ConnectionThread::Interfaces all = r.holder->GetInterfaces();
  // Nothing but the selected interface may be filled in.
  EXPECT_FALSE(all.channelStarter || all.spksManager || all.ftpBridgeManager || all.tnlManager || all.termManager ||
               all.pxrManager);
  // Setters while running: refused, fields unchanged.
  try {
    // Were this empty logger accepted, the stop log awaited at the end would not reach the event
    // list, so that wait also checks that the field was left alone.
    r.holder->SetLogger(RefPtr<SshClient::Logger>());
    ADD_FAILURE() << "no exception";
  } catch (const ThreadErr& e) {
    EXPECT_EQ("SshClient::ConnectionThread::SetLogger: thread is running", N(e.GetDescription()));
  }
  EXPECT_THROW(r.holder->SelectInterfaces(1), ThreadErr);
  // The owner lets go: the session ends gracefully, one stop log.
  RefPtr<Events> events = r.events;
  StandInSession::endedBy.clear();
  // Letting go of the holder is what asks the thread to stop. Its done event is out of reach from
  // here on, so the end is watched through the events.
  r.holder.Reset();
  ASSERT_TRUE(events->WaitStopped(60000));
  EXPECT_EQ((std::vector<int>{0, 1}), events->Codes());
  EXPECT_FALSE(events->First<SshClient::ConnectionStoppedLog>()->m_withError);
  EXPECT_EQ("graceful", StandInSession::endedBy);
}

TEST(ConnectionThreadRun, StopBecomesAbortiveAfterTheGracefulTime) {
  StandInRun r(false, false);
  r.holder->Start();
  // Waits until the session has been published, so that the stop meets a running session and not
  // one still being set up.
  ASSERT_TRUE(r.holder->GetSftpStarter());
  RefPtr<Events> events = r.events;
  StandInSession::endedBy.clear();
  // Taken before the release, so that the whole graceful period lies within the measured time.
  const auto t0 = std::chrono::steady_clock::now();
  r.holder.Reset();
  ASSERT_TRUE(events->WaitStopped(60000));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The graceful second first; how much later the abortive end comes is
  // not the point (the session ended abortively, below).
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_EQ("abortive", StandInSession::endedBy)
      << N(events->First<SshClient::ConnectionStoppedLog>()->m_error.Describe().AsSeq());
  EXPECT_EQ((std::vector<int>{0, 1}), events->Codes());
}

}  // namespace

namespace {

std::string ReadAll(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "<none>";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// One run of the stand-in that fails at once, with the debug settings.
std::vector<int> TracedRun(const std::string& file, const char* level) {
  RefPtr<Settings> s = Base();
  s->m_debugFile = Str(file);
  // A null level leaves the setting unset, which is how the test below gets the packet level.
  if (level) s->m_debugLevel = Str(level);
  // The session fails at once, so the run ends without a stop request, and its events are complete
  // when the done event is set.
  StandInRun r(true, true, s);
  r.holder->Start();
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(r.holder->GetDoneEvent(), 60000));
  return r.events->Codes();
}

TEST(ConnectionThreadRun, DebugTraceFile) {
  // A writable array and not a literal, because mkdtemp replaces the six X characters in place.
  char t[] = "/tmp/kro-ctrace-XXXXXX";
  const std::string dir = mkdtemp(t);
  const std::string file = dir + "/trace.txt";
  // "all" traces the controller's own events: the session is added.
  EXPECT_EQ((std::vector<int>{0, 1}), TracedRun(file, "ALL"));
  // The level was given as "ALL" here and is given as "all" in the second run, so both spellings
  // must work.
  const std::string first = ReadAll(file);
  EXPECT_NE(std::string::npos, first.find("session")) << first;
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  // Read and write for the owner and nothing for others; the mask removes the file type bits from
  // the mode first.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // An existing file is appended to.
  EXPECT_EQ((std::vector<int>{0, 1}), TracedRun(file, "all"));
  const std::string second = ReadAll(file);
  EXPECT_GT(second.size(), first.size());
  // The first run's text must stand unchanged at the front; with the size check before it, this
  // rules out both overwriting and writing nothing.
  EXPECT_EQ(first, second.substr(0, first.size()));
  // The packet level leaves the controller's events out.
  const std::string packets = dir + "/packets.txt";
  EXPECT_EQ((std::vector<int>{0, 1}), TracedRun(packets, nullptr));
  EXPECT_EQ(std::string::npos, ReadAll(packets).find("session"));
  // A file that cannot be made: its event, and the run goes on.
  EXPECT_EQ((std::vector<int>{0, 75, 1}), TracedRun(dir + "/missing/trace.txt", "all"));
  const std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(0, system(cmd.c_str()));
}

}  // namespace
