// The client settings record: the algorithm catalogue from the module's
// lists, Normalize's cuts, defaults and GSS ordering, the messages it
// reports, copies that share their references, and the process user name.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "framework/quanta/QtConnect.h"
#include "ssh/client/ProcessUserName.h"
#include "ssh/client/SshClientAlgs.h"
#include "ssh/client/SshClientSettings.h"
#include "ssh/client/logs/SettingsMessageLogs.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/messages/QtSshOptions.h"
#include "tests/ssh/SshTransportTestUtil.h"

using namespace SshClient;
using transporttest::Narrow;
using transporttest::Wide;

namespace {

// Expected algorithm lists are spelled out as literals and compared with what the catalogue and
// the settings produce, so a changed name or order shows up as a string difference. Lists() packs
// made-up module answers, FedAlgs turns them into a catalogue, and NormalizeAlgs takes that
// catalogue plus the callback from Collect(), which files its reports in g_messages. Tests that
// call Algs::Get() or Normalize() use the process-wide catalogue instead. The remaining tests
// compare the user name with shell commands and pass settings messages on to a logger.
const std::string kGss6 =
    "gss-group16-sha512-toWM5Slw5Ew8Mqkay+al2g==,gss-group15-sha512-toWM5Slw5Ew8Mqkay+al2g==,gss-group14-sha256-"
    "toWM5Slw5Ew8Mqkay+al2g==,gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==,gss-group14-sha1-toWM5Slw5Ew8Mqkay+al2g==,"
    "gss-group1-sha1-toWM5Slw5Ew8Mqkay+al2g==";
// The group-exchange names lead here, but the default list puts group-exchange-sha256 behind the
// fixed groups. The defaults are therefore written out in the tests and cannot be cut from this
// string.
const std::string kDh7 =
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1,diffie-hellman-group16-sha512,"
    "diffie-hellman-group15-sha512,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,diffie-hellman-"
    "group1-sha1";
// These are the first three names of kGss6. The defaults append them at the very end, while the
// supported list starts with the full six.
const std::string kGss3 =
    "gss-group16-sha512-toWM5Slw5Ew8Mqkay+al2g==,gss-group15-sha512-toWM5Slw5Ew8Mqkay+al2g==,gss-group14-sha256-"
    "toWM5Slw5Ew8Mqkay+al2g==";
const char16_t* const kGssOne = u"gss-group14-sha256-toWM5Slw5Ew8Mqkay+al2g==";

// A catalogue over given module answers.
struct FedAlgs : Algs {
  // Takes the module's answers directly, so a test can hold its own catalogue on the stack beside
  // the one behind Algs::Get(). Default construction outside the singleton throws, as a test below
  // shows.
  explicit FedAlgs(const ModuleLists& lists) : Algs(lists) {}
};

// The four arguments share one type, so swapping two of them compiles and quietly feeds, say,
// cipher names in as MAC names. The order is key agreement, signatures, ciphers, MACs.
Algs::ModuleLists Lists(const char16_t* ecdh, const char16_t* sig, const char16_t* sym, const char16_t* mac) {
  Algs::ModuleLists l;
  l.m_ecdh = ecdh;
  l.m_pkSig = sig;
  l.m_sym = sym;
  l.m_keyedHash = mac;
  return l;
}

std::string S(const basic_ncstring<WCHAR>& s) { return Narrow(s.AsSeq()); }
// A null pointer gives "<null>" and an empty string gives "", so a test can tell a list that was
// never set from one that was cut down to nothing.
std::string S(const RefPtr<QtStr>& s) { return s ? Narrow(s->AsSeq()) : "<null>"; }
// Makes a new object on each call. Tests that check for a shared reference must therefore compare
// pointers to one stored result, not two calls with equal text.
RefPtr<QtStr> Q(const std::string& s) { return RefPtr<QtStr>(new QtStr(Wide(s).AsSeq())); }

// Shared by the tests that use Collect() and emptied only there. A NormalizeAlgs call with another
// callback leaves the earlier reports standing.
std::vector<RefPtr<Settings::UnsupportedAlgs>> g_messages;
Settings::MessageCallback Collect() {
  // Collect() is evaluated as an argument, before NormalizeAlgs runs, so each run starts from an
  // empty list and the counts need no offset.
  g_messages.clear();
  return [](const RefPtr<Settings::Message>& m) {
    // A message of another type is stored as null and not dropped. The count stays true, and a
    // reader must check the entry before using it.
    g_messages.push_back(RefPtr<Settings::UnsupportedAlgs>(m.DynCast<Settings::UnsupportedAlgs>()));
  };
}

}  // namespace

// With the real module every literal name is supported (the module covers
// the whole vocabulary), so the supported lists are the literals and the
// defaults the default literals, as written here.
TEST(SshClientAlgs, FromTheRealModule) {
  const Algs& a = Algs::Get();
  EXPECT_EQ(&a, &Algs::Get());
  const std::string ecdh =
      "curve25519-sha256,ecdh-sha2-1.3.132.0.10,ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256";
  EXPECT_EQ(S(a.m_gssKexAlgs), kGss6);
  EXPECT_EQ(S(a.m_ecdhKexAlgs), ecdh);
  EXPECT_EQ(S(a.m_dhKexAlgs), kDh7);
  EXPECT_EQ(S(a.m_supportedKexAlgs), kGss6 + "," + ecdh + "," + kDh7);
  // The length adds up from the parts: 252 characters of GSS names, 97 of ECDH names, 216 of
  // Diffie-Hellman names and the two commas that join them make 567.
  EXPECT_EQ(S(a.m_supportedKexAlgs).size(), 567u);
  EXPECT_EQ(S(a.m_supportedHostKeyAlgs),
            "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-1.3.132.0.10,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
            "ecdsa-sha2-nistp256,ssh-rsa,ssh-dss");
  EXPECT_EQ(S(a.m_supportedEncrAlgs),
            "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-gcm@openssh.com,"
            "aes128-ctr,3des-ctr,aes256-cbc,aes192-cbc,aes128-cbc,3des-cbc");
  EXPECT_EQ(S(a.m_supportedMacAlgs),
            "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,"
            "hmac-sha1-etm@openssh.com,hmac-sha1");
  EXPECT_EQ(S(a.m_supportedComprAlgs), "zlib,none");
  // The defaults are not the supported list with names left out: ECDH comes first here and GSS
  // last, the reverse of the supported order.
  EXPECT_EQ(S(a.m_defaultKexAlgs),
            ecdh + ",diffie-hellman-group16-sha512,diffie-hellman-group15-sha512,diffie-hellman-group14-sha256,"
                   "diffie-hellman-group-exchange-sha256," + kGss3);
  EXPECT_EQ(S(a.m_defaultHostKeyAlgs),
            "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-1.3.132.0.10,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
            "ecdsa-sha2-nistp256,ssh-rsa");
  EXPECT_EQ(S(a.m_defaultEncrAlgs), "aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-gcm@openssh.com,aes128-ctr");
  EXPECT_EQ(S(a.m_defaultMacAlgs), "hmac-sha2-256,hmac-sha2-512");
  // Same two names as the supported list in the opposite order, so a session that takes the
  // defaults prefers no compression.
  EXPECT_EQ(S(a.m_defaultComprAlgs), "none,zlib");
}

TEST(SshClientAlgs, OnlyInsideTheSingletonAndOncePerProcess) {
  EXPECT_THROW(Algs a, LazySingleton<Algs>::IncorrectInstantiation);
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them. The elements are read only after the joins.
  std::vector<const Algs*> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[i] = &Algs::Get(); });
  for (auto& t : threads) t.join();
  for (const Algs* p : seen) EXPECT_EQ(p, seen[0]);
}

// The order of names must come from the catalogue and not from the module: the module's
// "ssh-ed25519,rsa-sha2-256" comes out as "rsa-sha2-256,ssh-ed25519". A name the catalogue does
// not know, such as "unknown-curve", disappears. A default list can end up empty while the
// supported one is not: with "ssh-dss" alone, the supported list holds it and the default list
// holds nothing.
TEST(SshClientAlgs, ModuleWithoutEcdhOrWithFewAlgorithms) {
  struct Row {
    Algs::ModuleLists lists;
    std::string supportedKex, defaultKex, hostKey, defaultHostKey, encr, defaultEncr, mac, defaultMac;
  } rows[] = {
      {Lists(u"", u"ssh-ed25519,rsa-sha2-256", u"aes128-ctr,aes256-cbc", u"hmac-sha1,hmac-sha2-512"),
       kGss6 + "," + kDh7,
       "diffie-hellman-group16-sha512,diffie-hellman-group15-sha512,diffie-hellman-group14-sha256,diffie-hellman-"
       "group-exchange-sha256," + kGss3,
       "rsa-sha2-256,ssh-ed25519", "rsa-sha2-256,ssh-ed25519", "aes128-ctr,aes256-cbc", "aes128-ctr",
       "hmac-sha2-512,hmac-sha1", "hmac-sha2-512"},
      {Lists(u"ecdh-sha2-nistp256,unknown-curve,curve25519-sha256", u"ssh-dss", u"3des-cbc", u""),
       kGss6 + ",curve25519-sha256,ecdh-sha2-nistp256," + kDh7,
       "curve25519-sha256,ecdh-sha2-nistp256,diffie-hellman-group16-sha512,diffie-hellman-group15-sha512,diffie-"
       "hellman-group14-sha256,diffie-hellman-group-exchange-sha256," + kGss3,
       "ssh-dss", "", "3des-cbc", "", "", ""},
  };
  for (const Row& r : rows) {
    FedAlgs a(r.lists);
    EXPECT_EQ(S(a.m_supportedKexAlgs), r.supportedKex);
    EXPECT_EQ(S(a.m_defaultKexAlgs), r.defaultKex);
    EXPECT_EQ(S(a.m_supportedHostKeyAlgs), r.hostKey);
    EXPECT_EQ(S(a.m_defaultHostKeyAlgs), r.defaultHostKey);
    EXPECT_EQ(S(a.m_supportedEncrAlgs), r.encr);
    EXPECT_EQ(S(a.m_defaultEncrAlgs), r.defaultEncr);
    EXPECT_EQ(S(a.m_supportedMacAlgs), r.mac);
    EXPECT_EQ(S(a.m_defaultMacAlgs), r.defaultMac);
    // Compression, GSS and Diffie-Hellman names do not depend on the four module lists, so these
    // expectations are the same for both rows.
    EXPECT_EQ(S(a.m_supportedComprAlgs), "zlib,none");
    EXPECT_EQ(S(a.m_defaultComprAlgs), "none,zlib");
    EXPECT_EQ(S(a.m_gssKexAlgs), kGss6);
    EXPECT_EQ(S(a.m_dhKexAlgs), kDh7);
  }
}

TEST(SshClientSettings, NormalizeAlgorithmLists) {
  // One curve, one signature algorithm, one cipher and one MAC keep the expected default
  // key-exchange list short: it starts with curve25519-sha256 and goes straight on to the
  // Diffie-Hellman names.
  const FedAlgs algs(Lists(u"curve25519-sha256", u"ssh-ed25519", u"aes128-ctr", u"hmac-sha2-256"));
  struct Row {
    const char* name;
    // With 0 the GSS names stay where they are, with 1 they move to the front and the others keep
    // their order, with 2 they are taken out. Neither 1 nor 2 produces a message, even when 2
    // leaves the list empty.
    uint32_t gssMode;
    const char* kexIn;  // null: no list
    std::string kexOut;
    // A message is due when the list was cut, which includes a dropped duplicate:
    // "curve25519-sha256" given twice gives one message whose removed list is empty.
    int messages;
    std::string removed;
  } rows[] = {
      {"unknown name removed", 0, "diffie-hellman-group1-sha1,no-such-kex", "diffie-hellman-group1-sha1", 1,
       "no-such-kex"},
      {"only unknown names: empty, no defaults", 0, "x,y", "", 1, "x,y"},
      {"null takes the defaults silently", 0, nullptr,
       "curve25519-sha256,diffie-hellman-group16-sha512,diffie-hellman-group15-sha512,diffie-hellman-group14-"
       "sha256,diffie-hellman-group-exchange-sha256," + kGss3,
       0, ""},
      {"a name twice", 0, "curve25519-sha256,curve25519-sha256", "curve25519-sha256", 1, ""},
      {"no trimming", 0, "curve25519-sha256, diffie-hellman-group1-sha1", "curve25519-sha256", 1,
       " diffie-hellman-group1-sha1"},
      {"unchanged list", 0, "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha256", 0, ""},
      {"gss first", 1, "curve25519-sha256,gss-group14-sha256-toWM5Slw5Ew8Mqkay+al2g==",
       "gss-group14-sha256-toWM5Slw5Ew8Mqkay+al2g==,curve25519-sha256", 0, ""},
      {"gss first, none there", 1, "curve25519-sha256,diffie-hellman-group14-sha1",
       "curve25519-sha256,diffie-hellman-group14-sha1", 0, ""},
      {"gss removed", 2, "gss-group14-sha256-toWM5Slw5Ew8Mqkay+al2g==,gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==", "", 0,
       ""},
      {"gss removed among others", 2, "curve25519-sha256,gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==,diffie-hellman-group1-sha1",
       "curve25519-sha256,diffie-hellman-group1-sha1", 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RefPtr<Settings> s(new Settings);
    s->m_gssKexMode = r.gssMode;
    // Skipping the assignment leaves the pointer null, which is what asks for the defaults. A list
    // whose names are all unknown is different: it becomes empty and gets no defaults.
    if (r.kexIn) s->m_kexAlgs = Q(r.kexIn);
    // The other four lists hold one supported name each, so any message that arrives concerns the
    // key-exchange list and sits at index 0.
    s->m_hostKeyAlgs = Q("ssh-ed25519");
    s->m_encrAlgs = Q("aes128-ctr");
    s->m_macAlgs = Q("hmac-sha2-256");
    s->m_comprAlgs = Q("none");
    s->NormalizeAlgs(algs, Collect());
    EXPECT_EQ(S(s->m_kexAlgs), r.kexOut);
    // Must stop the test on a mismatch, because the lines below index the first message.
    ASSERT_EQ(g_messages.size(), static_cast<size_t>(r.messages));
    if (r.messages) {
      ASSERT_TRUE(g_messages[0]);
      EXPECT_EQ(g_messages[0]->m_algKind, 0);
      EXPECT_EQ(S(g_messages[0]->m_removedAlgs), r.removed);
      // What remains is the list the settings now hold.
      EXPECT_EQ(S(g_messages[0]->m_remainingAlgs), r.kexOut);
    }
  }
}

TEST(SshClientSettings, NormalizeReportsEachKindAndBuildsNoMessageWithoutCallback) {
  // With no ECDH and a single name per kind, each of the four lists below has exactly one entry to
  // lose. The unsupported name comes second in the cipher list and first in the others.
  const FedAlgs algs(Lists(u"", u"ssh-ed25519", u"aes128-ctr", u"hmac-sha2-256"));
  RefPtr<Settings> s(new Settings);
  s->m_kexAlgs = Q("k1,diffie-hellman-group14-sha1");
  s->m_hostKeyAlgs = Q("ssh-rsa,ssh-ed25519");
  s->m_encrAlgs = Q("aes128-ctr,aes256-ctr");
  s->m_macAlgs = Q("hmac-sha1,hmac-sha2-256");
  // Compression left null: "none,zlib", no message.
  s->NormalizeAlgs(algs, Collect());
  ASSERT_EQ(g_messages.size(), 4u);
  const char* removed[] = {"k1", "ssh-rsa", "aes256-ctr", "hmac-sha1"};
  const char* texts[] = {"key exchange", "host key", "encryption", "data integrity"};
  // The index doubles as the algorithm kind, so this also fixes the order of the reports: key
  // exchange, host key, encryption, data integrity.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(g_messages[i]->m_algKind, i);
    EXPECT_EQ(S(g_messages[i]->m_removedAlgs), removed[i]);
    EXPECT_EQ(S(g_messages[i]->Describe()),
              std::string("The following ") + texts[i] + " algorithms are not supported: " + removed[i] + ".");
  }
  EXPECT_EQ(S(s->m_comprAlgs), "none,zlib");
  // Built by hand to reach the kinds the run above does not report: 4 is compression, and 5 is
  // beyond the known kinds and must give the placeholder text.
  Settings::UnsupportedAlgs odd;
  odd.m_algKind = 4;
  EXPECT_EQ(S(odd.Describe()), "The following compression algorithms are not supported: .");
  odd.m_algKind = 5;
  EXPECT_EQ(S(odd.Describe()), "The following [unrecognized algorithm] algorithms are not supported: .");

  RefPtr<Settings> quiet(new Settings);
  quiet->m_kexAlgs = Q("k1,diffie-hellman-group14-sha1");
  // An empty callback must not be called and must not stop the cutting: "k1" is still removed.
  quiet->NormalizeAlgs(algs, Settings::MessageCallback());
  EXPECT_EQ(S(quiet->m_kexAlgs), "diffie-hellman-group14-sha1");
}

TEST(SshClientSettings, NormalizeFillsNamesAndOptions) {
  struct Row {
    const char* host;
    // A host name gives "host/" plus the name and sets the deduced flag. IPv4 and IPv6 literals,
    // with or without brackets, give no service principal name at all.
    std::string spn;
  } rows[] = {{"fileserver", "host/fileserver"}, {"10.1.2.3", "<null>"}, {"fe80::1", "<null>"},
              {"[::1]", "<null>"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host);
    RefPtr<Settings> s(new Settings);
    s->m_connect = RefPtr<QtConnect>(new QtConnect);
    s->m_connect->m_host = RefPtrConst<QtStr>(Q(r.host));
    s->Normalize(Settings::MessageCallback());
    EXPECT_EQ(S(s->m_servicePrincipalName), r.spn);
    EXPECT_EQ(s->m_servicePrincipalNameDeduced, r.spn != "<null>");
    ASSERT_TRUE(s->m_options);
    // These two values are set when Normalize creates the options itself. An options object handed
    // in keeps its own values, as the 5000 further down shows.
    EXPECT_EQ(s->m_options->m_disconnectTimeoutMs, 1000u);
    EXPECT_EQ(s->m_options->m_sendBasedKeepAliveTimeoutMs, 30000u);
    EXPECT_EQ(S(s->m_userName), S(GetProcessUserName(2)));
    EXPECT_FALSE(S(s->m_userName).empty());
  }
  // What is set stays.
  RefPtr<Settings> s(new Settings);
  s->m_servicePrincipalName = Q("host/x");
  s->m_userName = Q("alice");
  RefPtr<QtSshOptions> options(new QtSshOptions);
  s->m_options = options;
  s->Normalize(Settings::MessageCallback());
  EXPECT_EQ(S(s->m_servicePrincipalName), "host/x");
  EXPECT_FALSE(s->m_servicePrincipalNameDeduced);
  EXPECT_EQ(S(s->m_userName), "alice");
  // Compares addresses, since equal contents would not prove that the given object was kept.
  EXPECT_EQ(s->m_options.Get(), options.Get());
  EXPECT_EQ(s->m_options->m_disconnectTimeoutMs, 5000u);
  // The real catalogue's defaults.
  EXPECT_EQ(S(s->m_encrAlgs), S(Algs::Get().m_defaultEncrAlgs));
}

TEST(SshClientSettings, ConstructionAndCopiesShareReferences) {
  RefPtr<Settings> a(new Settings);
  EXPECT_EQ(a->m_gexMinBits, 2047u);
  EXPECT_EQ(a->m_gexPrefBits, 3072u);
  EXPECT_EQ(a->m_gexMaxBits, 4096u);
  EXPECT_FALSE(a->m_noGlobalSettings);
  // A new settings object has null lists, not default lists; the defaults come in with
  // normalization.
  EXPECT_FALSE(a->m_kexAlgs);
  a->m_noGlobalHostKeys = true;
  a->m_gssKexMode = 2;
  a->m_version = Q("client 1.0");
  RefPtr<Auth> pwd(new PwdAuth);
  a->m_authMethods.push_back(pwd.Get());
  a->m_hostKeys.push_back(new QtBytes);
  a->m_hostKeyFingerprints.push_back(Q("SHA256:x").Get());
  RefPtr<Settings> b(new Settings(a.GetRef()));
  EXPECT_TRUE(b->m_noGlobalHostKeys);
  EXPECT_EQ(b->m_gssKexMode, 2u);
  // Pointer equality shows that the copy refers to the same string object. Changing a shared
  // object through one record would therefore show in the other.
  EXPECT_EQ(b->m_version.Get(), a->m_version.Get());
  ASSERT_EQ(b->m_authMethods.size(), 1u);
  EXPECT_EQ(b->m_authMethods[0], pwd.Get());
  EXPECT_EQ(b->m_hostKeys[0], a->m_hostKeys[0]);
  EXPECT_EQ(b->m_hostKeyFingerprints[0], a->m_hostKeyFingerprints[0]);
  // The address is kept only for the comparison after the owning references are gone. From then on
  // the copy's own reference is what keeps the object alive.
  Auth* held = pwd.Get();
  pwd.Reset();
  a.Reset();  // the copy keeps the shared objects alive
  EXPECT_EQ(b->m_authMethods[0], held);
  EXPECT_EQ(Narrow(b->m_authMethods[0]->GetMethodName()), "password");

  Settings c;
  c = b.GetRef();
  // Assigning a record to itself must keep its contents. An assignment that released its
  // references before taking the new ones would lose them here.
  c = c;
  EXPECT_EQ(c.m_authMethods.size(), 1u);
  EXPECT_EQ(S(c.m_version), "client 1.0");
}

namespace {

// The first line a command prints.
std::string FirstLine(const char* command) {
  std::string out;
  if (FILE* f = popen(command, "r")) {
    char buf[256];
    if (fgets(buf, sizeof buf, f)) out = buf;
    pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

// For user "alice" on computer "HOST1", form 0 gives alice, form 1 alice@HOST1, form 2 alice for a
// local account and form 3 HOST1\alice. Any form from 4 upward is not covered here beyond 4
// itself, which throws.
TEST(ProcessUserName, Forms) {
  const std::string user = S(GetProcessUserName(0));
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(user, FirstLine("id -un"));
  // The process runs as a local account: no domain.
  EXPECT_EQ(S(GetProcessUserName(2)), user);
  const std::string withComputer = S(GetProcessUserName(1));
  EXPECT_EQ(withComputer.rfind(user + "@", 0), 0u) << withComputer;
  const std::string computer = withComputer.substr(user.size() + 1);
  EXPECT_FALSE(computer.empty());
  // The NetBIOS form of the host name: its first label, upper-case, at
  // most 15 characters.
  std::string netbios = FirstLine("hostname -s").substr(0, 15);
  // The cast matters because toupper is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (char& ch : netbios) ch = char(toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(computer, netbios);
  EXPECT_EQ(S(GetProcessUserName(3)), computer + "\\" + user);
  EXPECT_THROW(GetProcessUserName(4), LitInvalidArgument);
}

namespace {

// Holds a reference to each event, so the tests can inspect events after the call that logged them
// has returned.
struct ListLogger : Logger {
  void Log(const RefPtr<SshClient::Log>& e) override { events.push_back(e); }
  std::vector<RefPtr<SshClient::Log>> events;
};

}  // namespace

// The settings messages reach the connection's logger as events 2 and 6.
TEST(SshClientSettings, MessagesBecomeEvents) {
  const FedAlgs algs(Lists(u"", u"ssh-ed25519", u"aes128-ctr", u"hmac-sha2-256"));
  RefPtr<ListLogger> list(new ListLogger);
  RefPtr<Logger> logger(list.Get());
  bool jump = true;
  RefPtr<Settings> s(new Settings);
  // The other lists are null and take their defaults silently, so this list alone accounts for the
  // one event expected.
  s->m_encrAlgs = Q("aes128-ctr,x,y");
  // The callback is given the addresses of the logger and the jump flag, so both variables have to
  // outlive it.
  s->NormalizeAlgs(algs, UnsupportedAlgsToLog(&logger, &jump));
  ASSERT_EQ(list->events.size(), 1u);
  EXPECT_EQ(list->events[0]->m_type, 2);
  EXPECT_TRUE(list->events[0]->m_jump);
  EXPECT_EQ(Narrow(list->events[0]->Describe().AsSeq()),
            "The following unsupported encryption algorithms will be ignored: x,y.");
  // Without a logger nothing is built.
  RefPtr<Logger> none;
  s->m_encrAlgs = Q("z");
  s->NormalizeAlgs(algs, UnsupportedAlgsToLog(&none, &jump));
  EXPECT_EQ(list->events.size(), 1u);

  // The event text is a fixed prefix followed by the message's own Describe() text, which is why
  // the expected string contains the wording for kind 1.
  auto warn = JumpProfileWarningsToLog(logger, false, RefPtrConst<QtStr>(Q("C:\\p.tssh")));
  RefPtr<Settings::UnsupportedAlgs> m(new Settings::UnsupportedAlgs);
  m->m_algKind = 1;
  m->m_removedAlgs = u"ssh-dss";
  warn(RefPtr<Settings::Message>(m.Get()));
  ASSERT_EQ(list->events.size(), 2u);
  EXPECT_EQ(list->events[1]->m_type, 6);
  EXPECT_EQ(Narrow(list->events[1]->Describe().AsSeq()),
            "Warning while loading SSH jump proxy profile: The following host key algorithms are not supported: "
            "ssh-dss.");
  // Without a logger the result is an empty callback, which NormalizeAlgs accepts as "report
  // nothing".
  EXPECT_FALSE(JumpProfileWarningsToLog(none, false, nullptr));
}
