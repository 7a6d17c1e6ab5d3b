// The client session against a real OpenSSH sshd on 127.0.0.1 (keys made by
// the test): connected directly, the key exchange, host-key trust, the login
// and the end of the connection, each reported by its event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "crypto/TextEncodings.h"
#include "platform/File.h"
#include "platform/Wait.h"
#include "ssh/client/SftpClientSession.h"
#include "ssh/client/ProcessUserName.h"
#include "ssh/client/keys/HostKeyManager.h"
#include "ssh/client/logs/SshClientAuthLogs.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "ssh/client/logs/SshClientHostKeyLogs.h"
#include "tests/base/RegTestUtil.h"
#include "tests/net/PosixPeer.h"
#include "tests/net/ProxyPeers.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/client/ClientSessionRun.h"

using namespace clientrun;
using namespace SshClient;
using logintest::MakeTestKeypair;
using logintest::TestKeypair;

namespace {

// Uses the effective user, the account the test itself runs under, so the login needs no other
// account on the machine. Falls back to "root" when that uid has no entry in the password
// database.
std::string ProcessUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

// Passes the size explicitly because a key blob is binary: it opens with a four-byte length, such
// as 00 00 00 0b before "ssh-ed25519", and reading it as a C string would stop at the first zero.
RefPtr<QtBytes> BlobOf(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return b;
}

// Each test gets its own key, directory and server object, but SetUp starts no server. A test
// calls StartSshd before Login, because Login reads the port and the host key from m_sshd.
class SshdClientSession : public ::testing::Test {
 protected:
  void SetUp() override {
    m_key = MakeTestKeypair(u"ssh-ed25519");
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char t[] = "/tmp/kro-csess-XXXXXX";
    m_dir = mkdtemp(t) ? t : "";
  }
  void TearDown() override {
    // An empty m_dir means that mkdtemp failed and there is nothing to remove.
    if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
  }
  // Extra is appended after the AuthorizedKeysFile line, so it must consist of whole sshd_config
  // lines, each ending in a newline.
  bool StartSshd(const std::string& extra = std::string()) {
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // out and closed before sshd starts.
    std::ofstream(m_dir + "/authorized_keys") << m_key.authorizedLine << "\n";
    return m_sshd.Start("AuthorizedKeysFile " + m_dir + "/authorized_keys\n" + extra);
  }
  // A login with the test's key, the server's Ed25519 key configured as
  // trusted.
  ClientRun Login(const std::string& kex = "curve25519-sha256") {
    // Only prepares the run; the connection is made in Execute. Tests rely on that gap to change
    // the settings, the request or the callbacks.
    ClientRun r;
    r.settings = ClientSettings(ProcessUser(),
                                {RefPtr<Auth>(new PkKeypairAuth({2, 1}, m_key.keypair, false))}, m_sshd.Port(), kex);
    r.settings->m_hostKeys.push_back(BlobOf(m_sshd.HostKeyBlob("ed25519")).Get());
    return r;
  }
  TestKeypair m_key;
  std::string m_dir;
  sshdpeer::Sshd m_sshd;
};

// Picks the events of one type out of a finished run. The pointers are raw, so the tests use them
// while the run is still in scope.
template <class E>
std::vector<E*> All(const ClientRun& r) {
  return r.events->All<E>();
}

}  // namespace

TEST_F(SshdClientSession, DirectLoginThenGracefulEnd) {
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  // An ordinary connection ends on the user's request; the connection to a
  // jump proxy by internal logic, and each of its events says so.
  for (bool jump : {false, true}) {
    SCOPED_TRACE(jump ? "jump proxy" : "ordinary");
    ClientRun r = Login();
    r.jump = jump;
    // Nothing else in this test ends the connection, so the handler asks for the end as soon as
    // the login is reported.
    r.onEvent = [](Log& e, ClientRun& run) {
      if (e.m_type == AuthCompletedLog::kType) run.Graceful();
    };
    Execute(r);
    EXPECT_FALSE(r.timedOut) << r.Trace();
    EXPECT_EQ(r.error, "") << r.Trace();
    const std::vector<int> codes = r.Codes();
    // Connect started, connected, the server's version, the key exchange,
    // the key received, the login, and one disconnect.
    ASSERT_GE(codes.size(), 6u) << r.Trace();
    EXPECT_EQ(codes[0], 8);
    EXPECT_EQ(codes[1], 10);
    ASSERT_EQ(All<ConnectedLog>(r).size(), 1u);
    // Login leaves the request direct, so the connect event must not claim a proxy.
    EXPECT_FALSE(All<ConnectedLog>(r)[0]->m_viaProxy);
    ASSERT_EQ(All<DisconnectedLog>(r).size(), 1u) << r.Trace();
    // Reason 0 is an end by internal logic and 1 an end on the user's request; the abortive end
    // further down reports 2.
    EXPECT_EQ(All<DisconnectedLog>(r)[0]->m_reason, jump ? 0 : 1);
    ASSERT_EQ(All<KexDoneLog>(r).size(), 1u);
    // The first exchange counts as a change because no algorithms were in use before it. A repeat
    // with the same algorithms reports false.
    EXPECT_TRUE(All<KexDoneLog>(r)[0]->m_changed);
    EXPECT_EQ(N(All<KexDoneLog>(r)[0]->m_kexAlg.AsSeq()), "curve25519-sha256");
    ASSERT_EQ(All<HkKeyReceivedLog>(r).size(), 1u);
    EXPECT_TRUE(All<HkKeyReceivedLog>(r)[0]->m_newKey);
    for (const auto& e : r.events->m_events) {
      EXPECT_EQ(e->m_jump, jump) << int(e->m_type);
      // rfind with position 0 matches only at the start of the text. Comparing the result with
      // jump checks both directions: the prefix is there on a jump connection and absent on an
      // ordinary one.
      EXPECT_EQ(N(e->Describe().AsSeq()).rfind("Jump proxy: ", 0) == 0, jump) << int(e->m_type);
    }
    // sshd logs our reason.
    const std::string text = jump ? "StrellSshClient: Disconnect by internal logic"
                                  : "StrellSshClient: Disconnect on user's request";
    // sshd writes its log from another process, possibly after the run has returned, so this polls
    // for up to 250 times 20 ms, or 5 seconds. The two passes look for different texts, so the
    // second cannot be satisfied by the first one's line.
    for (int i = 0; i < 250 && m_sshd.Log().find(text) == std::string::npos; ++i) usleep(20000);
    EXPECT_NE(m_sshd.Log().find(text), std::string::npos) << m_sshd.Log();
  }
}

namespace {

// The fingerprint text `ssh-keygen` prints for a public-key file with the
// options given ("-l", "-l -E md5", "-B").
std::string KeygenPrint(const std::string& options, const std::string& pubFile) {
  const std::string cmd = "ssh-keygen " + options + " -f " + pubFile;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::string();
  char line[512] = {0};
  const char* got = fgets(line, sizeof line, p);
  // Closed before the result is tested, so the child is reaped when it printed nothing as well.
  pclose(p);
  if (!got) return std::string();
  std::string s(line);
  // Takes the second field of the line. For "256 SHA256:abc host (ED25519)" the spaces are at 3
  // and 14, so substr(4, 10) gives "SHA256:abc". Without a second space the rest of the line is
  // taken, and without any space the result is empty.
  const size_t a = s.find(' ');
  const size_t b = s.find(' ', a + 1);
  return a == std::string::npos ? std::string() : s.substr(a + 1, b - a - 1);
}

// Changes ASCII letters only, so digits, colons and dashes stay: "MD5:0a" becomes "MD5:0A".
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Ends the run once the managers may start (after the login), or at once
// on a rejected key.
void GracefulAfterLogin(Log& e, ClientRun& run) {
  // A login can bring both events, so Graceful may be requested more than once in a run.
  if (e.m_type == ExtensionsLog::kType || e.m_type == AuthCompletedLog::kType) run.Graceful();
}

}  // namespace

TEST_F(SshdClientSession, ThroughProxiesAndARefusingOne) {
  using namespace proxypeers;
  for (const char* p : {"microsocks", "danted", "tinyproxy"})
    if (!posixpeer::HaveProgram(p)) KRO_PEER_MISSING(std::string(p) + " is missing");
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  // One instance of each proxy serves all the cases; the two SOCKS5 rows differ only in the
  // password they send.
  Microsocks socks5;
  Dante socks4("");
  Tinyproxy http;
  if (!socks5.started || !socks4.started || !http.started) KRO_PEER_MISSING("a proxy did not start");
  struct Case {
    const char* name;
    uint32_t type;  // of the connect request
    uint16_t port;
    std::string pass;
    // One less than type in each row: SOCKS5, for example, is 2 in the request and 1 in the
    // events.
    int kind;  // in the connect events
    bool connects;
  } cases[] = {
      {"SOCKS5 with a password", 2, socks5.port, "s3cret", 1, true},
      {"SOCKS4", 1, socks4.port, "", 0, true},
      {"HTTP CONNECT", 3, http.port, "s3cret", 2, true},
      {"SOCKS5 with a wrong password", 2, socks5.port, "wrong", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRun r = Login();
    // Replaces the direct request from Login. sshd remains the target, and c.port is where the
    // proxy listens. The SOCKS4 row has no password because that protocol carries only a user
    // name.
    r.request = ConnectRequest(m_sshd.Port(), c.type, c.port, "kro", c.pass);
    r.onEvent = GracefulAfterLogin;
    Execute(r);
    EXPECT_FALSE(r.timedOut) << r.Trace();
    const std::vector<int> codes = r.Codes();
    ASSERT_GE(codes.size(), 2u) << r.Trace();
    EXPECT_EQ(codes[0], 8);
    // Code 9, the failed connect, stands where 10 would be when the proxy turns the client away.
    EXPECT_EQ(codes[1], c.connects ? 10 : 9) << r.Trace();
    EXPECT_EQ(All<ConnectedLog>(r).size(), c.connects ? 1u : 0u);
    ASSERT_EQ(All<ConnectStartedLog>(r).size(), 1u);
    // Checked for the refused case too: the start event names the proxy before the outcome is
    // known.
    EXPECT_TRUE(All<ConnectStartedLog>(r)[0]->m_viaProxy);
    EXPECT_EQ(All<ConnectStartedLog>(r)[0]->m_proxyType, c.kind);
    EXPECT_EQ(All<AuthCompletedLog>(r).size(), c.connects ? 1u : 0u) << r.Trace();
    if (!c.connects) {
      // With the wrong password the session never reaches sshd, so the start and the failure are
      // the whole run, with no version, key exchange or disconnect.
      EXPECT_EQ(codes.size(), 2u) << r.Trace();
    }
  }
}

TEST_F(SshdClientSession, EachKeyExchangeCompletes) {
  // Names every algorithm of the table below, so that sshd's own defaults do not decide which
  // cases can run. A new row needs its name here as well.
  if (!StartSshd("KexAlgorithms curve25519-sha256,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
                 "diffie-hellman-group14-sha256,diffie-hellman-group16-sha512,diffie-hellman-group-exchange-sha256\n"))
    KRO_PEER_MISSING(m_sshd.Why());
  struct Case {
    std::string kex;
    // Size in bits of the finite-field Diffie-Hellman group, as text; the curve-based methods have
    // none and are expected to report 0.
    std::string group;  // empty: no group
  } cases[] = {
      {"curve25519-sha256", ""},
      {"ecdh-sha2-nistp256", ""},
      {"ecdh-sha2-nistp384", ""},
      {"ecdh-sha2-nistp521", ""},
      {"diffie-hellman-group14-sha256", "2048"},
      {"diffie-hellman-group16-sha512", "4096"},
      {"diffie-hellman-group-exchange-sha256", "3072"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kex);
    // Passes only this case's algorithm, so the exchange cannot settle on another one and hide a
    // failure.
    ClientRun r = Login(c.kex);
    r.onEvent = GracefulAfterLogin;
    Execute(r);
    ASSERT_EQ(All<KexDoneLog>(r).size(), 1u) << r.Trace();
    const KexDoneLog& d = *All<KexDoneLog>(r)[0];
    EXPECT_EQ(N(d.m_kexAlg.AsSeq()), c.kex);
    EXPECT_EQ(N(d.m_hostKeyAlg.AsSeq()), "ssh-ed25519");
    // The cases leave the cipher, MAC and compression settings alone, so these values must be the
    // same whatever the key exchange. Joining both directions shows the pair in one failure
    // message.
    EXPECT_EQ(N(d.m_cipherIn.AsSeq()) + "/" + N(d.m_cipherOut.AsSeq()), "aes128-ctr/aes128-ctr");
    EXPECT_EQ(N(d.m_macIn.AsSeq()) + "/" + N(d.m_macOut.AsSeq()), "hmac-sha2-256/hmac-sha2-256");
    EXPECT_EQ(N(d.m_comprIn.AsSeq()) + "/" + N(d.m_comprOut.AsSeq()), "none/none");
    EXPECT_TRUE(d.m_strictKex);
    EXPECT_TRUE(d.m_changed);
    // 0 marks the first exchange of a connection; the tests below tell a repeated one by a value
    // other than 0.
    EXPECT_EQ(d.m_initiator, 0);
    // The empty group becomes "0" here: curve25519-sha256 compares "0" with m_dhGroupBits 0, and
    // group14 compares "2048" with 2048.
    EXPECT_EQ(c.group.empty() ? std::string("0") : c.group, std::to_string(d.m_dhGroupBits));
    EXPECT_EQ(All<AuthCompletedLog>(r).size(), 1u) << r.Trace();
  }
}

TEST_F(SshdClientSession, ReExchangePresentsTheSameKey) {
  // Keeps sshd's default data limit and sets the time limit to one second, so the server soon asks
  // for new keys on an otherwise quiet connection.
  if (!StartSshd("RekeyLimit default 1\n")) KRO_PEER_MISSING(m_sshd.Why());
  ClientRun r = Login();
  r.onEvent = [](Log& e, ClientRun& run) {
    // The first exchange has initiator 0 and is passed over, so the connection stays up through
    // the login until the repeat arrives. The type is tested first because the reference cast
    // throws on any other event.
    if (e.m_type == KexDoneLog::kType && dynamic_cast<KexDoneLog&>(e).m_initiator != 0) run.Graceful();
  };
  Execute(r);
  EXPECT_FALSE(r.timedOut) << r.Trace();
  const auto done = All<KexDoneLog>(r);
  // At least two, not exactly two: with a limit of one second another exchange may begin before
  // the connection has ended.
  ASSERT_GE(done.size(), 2u) << r.Trace();
  // Nothing but the exchange's number changed.
  EXPECT_FALSE(done[1]->m_changed);
  // The repeat was set off by the server's limit, which is reported as 2; the delayed-compression
  // test sees 1 for the other kind.
  EXPECT_EQ(done[1]->m_initiator, 2);
  const auto keys = All<HkKeyReceivedLog>(r);
  ASSERT_GE(keys.size(), 2u);
  // The server presents its key in each exchange, and the second time the event must recognize it
  // as the one already seen.
  EXPECT_FALSE(keys[1]->m_newKey);
  EXPECT_NE(N(keys[1]->Describe().AsSeq()).find("same"), std::string::npos) << N(keys[1]->Describe().AsSeq());
  EXPECT_EQ(r.error, "");
}

TEST_F(SshdClientSession, DelayedCompression) {
  // In OpenSSH "yes" means the same as "delayed": sshd offers compression only from the end of the
  // login.
  if (!StartSshd("Compression yes\n")) KRO_PEER_MISSING(m_sshd.Why());
  ClientRun r = Login();
  r.settings->m_comprAlgs = RefPtr<QtStr>(new QtStr(u"zlib,none"));
  r.onEvent = [](Log& e, ClientRun& run) {
    if (e.m_type == KexDoneLog::kType && dynamic_cast<KexDoneLog&>(e).m_initiator != 0) run.Graceful();
  };
  Execute(r);
  EXPECT_FALSE(r.timedOut) << r.Trace();
  // Nothing is compressed before the login; the exchange that follows it
  // turns zlib@openssh.com on in both directions, a change.
  const auto done = All<KexDoneLog>(r);
  // Exactly two: the handler ends the run on the first repeated exchange, and no rekey limit is
  // set on the server here.
  ASSERT_EQ(done.size(), 2u) << r.Trace();
  EXPECT_EQ(N(done[0]->m_comprIn.AsSeq()) + "/" + N(done[0]->m_comprOut.AsSeq()), "none/none");
  EXPECT_EQ(N(done[1]->m_comprIn.AsSeq()) + "/" + N(done[1]->m_comprOut.AsSeq()), "zlib@openssh.com/zlib@openssh.com");
  EXPECT_EQ(done[1]->m_initiator, 1);
  EXPECT_TRUE(done[1]->m_changed);
  // Compression came on through a key exchange, so the separate event for it must not appear.
  EXPECT_TRUE(All<NewCompressLog>(r).empty());
}

TEST_F(SshdClientSession, HostKeyTrustedByBlobOrFingerprint) {
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  const std::string pub = m_sshd.Dir() + "/host_ed25519.pub";
  // The expected texts come from ssh-keygen, so they are computed independently of the client code
  // under test.
  const std::string sha256 = KeygenPrint("-l", pub);
  const std::string md5 = KeygenPrint("-l -E md5", pub);
  const std::string babble = KeygenPrint("-B", pub);
  // The cases build on these forms: md5.substr(4), for instance, is right only if the text starts
  // with "MD5:".
  ASSERT_EQ(sha256.rfind("SHA256:", 0), 0u) << sha256;
  ASSERT_EQ(md5.rfind("MD5:", 0), 0u) << md5;
  ASSERT_FALSE(babble.empty());
  struct Case {
    const char* name;
    bool blob;
    // Letter case matters by format. SHA-256 is printed in base64, where "a" and "A" are different
    // digits, so the capitals name another hash and are refused. MD5 in hex and Bubble Babble mean
    // the same in either case.
    std::string print;
    bool accepted;
  } cases[] = {
      {"the blob", true, "", true},
      {"SHA-256 as printed", false, sha256, true},
      {"SHA-256 in other letters", false, Upper(sha256), false},
      {"MD5 in capitals", false, Upper(md5), true},
      {"MD5 without its prefix", false, md5.substr(4), true},
      {"Bubble Babble in capitals", false, Upper(babble), true},
      {"nothing", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRun r = Login();
    // Login has already trusted the key's blob; left in place, it would make every case pass.
    r.settings->m_hostKeys.clear();
    if (c.blob) r.settings->m_hostKeys.push_back(BlobOf(m_sshd.HostKeyBlob("ed25519")).Get());
    if (!c.print.empty()) r.settings->m_hostKeyFingerprints.push_back(new QtStr(W(c.print).AsSeq()));
    // Allows only Ed25519, so the server presents the very key whose fingerprints were taken.
    r.settings->m_hostKeyAlgs = RefPtr<QtStr>(new QtStr(u"ssh-ed25519"));
    r.onEvent = GracefulAfterLogin;
    Execute(r);
    EXPECT_FALSE(r.timedOut) << r.Trace();
    EXPECT_EQ(All<AuthCompletedLog>(r).size(), c.accepted ? 1u : 0u) << r.Trace();
    if (!c.accepted) {
      // Refused before the login: no attempt, reason 0, no disconnect event.
      EXPECT_TRUE(All<AuthAttemptStartedLog>(r).empty());
      ASSERT_EQ(All<HkKeyRejectedLog>(r).size(), 1u) << r.Trace();
      EXPECT_EQ(All<HkKeyRejectedLog>(r)[0]->m_reason, 0);
      EXPECT_TRUE(All<DisconnectedLog>(r).empty());
    }
  }
  // The server and its log are shared by all the cases, so a line left by either refused case is
  // enough.
  EXPECT_NE(m_sshd.Log().find("StrellSshClientSession: host key rejected"), std::string::npos) << m_sshd.Log();
}

TEST_F(SshdClientSession, ReorderingMakesTheServerPresentTheKnownKey) {
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  ClientRun r = Login();
  // RSA is put first while Login trusts only the Ed25519 key. Without reordering, sshd would
  // present an RSA key the client does not know.
  r.settings->m_hostKeyAlgs = RefPtr<QtStr>(new QtStr(u"rsa-sha2-512,rsa-sha2-256,ssh-ed25519"));
  r.onEvent = GracefulAfterLogin;
  Execute(r);
  ASSERT_EQ(All<HkAlgsReorderedLog>(r).size(), 1u) << r.Trace();
  // Only the known key's algorithm moves to the front; the two RSA names keep their order.
  EXPECT_EQ(N(All<HkAlgsReorderedLog>(r)[0]->m_algs.AsSeq()), "ssh-ed25519,rsa-sha2-512,rsa-sha2-256");
  ASSERT_EQ(All<KexDoneLog>(r).size(), 1u) << r.Trace();
  EXPECT_EQ(N(All<KexDoneLog>(r)[0]->m_hostKeyAlg.AsSeq()), "ssh-ed25519");
  EXPECT_EQ(All<AuthCompletedLog>(r).size(), 1u) << r.Trace();

  // With fingerprints configured nothing is reordered: the server presents
  // its RSA key, which the fingerprint then accepts.
  ClientRun f = Login();
  // The blob has to go, otherwise the known Ed25519 key would be put first again.
  f.settings->m_hostKeys.clear();
  f.settings->m_hostKeyFingerprints.push_back(
      new QtStr(W(KeygenPrint("-l", m_sshd.Dir() + "/host_rsa.pub")).AsSeq()));
  f.settings->m_hostKeyAlgs = RefPtr<QtStr>(new QtStr(u"rsa-sha2-512,rsa-sha2-256,ssh-ed25519"));
  f.onEvent = GracefulAfterLogin;
  Execute(f);
  ASSERT_EQ(All<HkAlgsReorderAbortedLog>(f).size(), 1u) << f.Trace();
  EXPECT_EQ(All<HkAlgsReorderAbortedLog>(f)[0]->m_reason, 0);
  ASSERT_EQ(All<KexDoneLog>(f).size(), 1u) << f.Trace();
  // The client's first choice stands, which shows that the configured order was sent unchanged.
  EXPECT_EQ(N(All<KexDoneLog>(f)[0]->m_hostKeyAlg.AsSeq()), "rsa-sha2-512");
}

// The whole line of `ssh-keygen -l` for a key the server does not offer
// first names the key's type: its algorithms go first, the server presents
// that key, and the fingerprint accepts it. The same with the type before
// the fingerprint. A fingerprint alone tells no type: the server's first
// key is refused.
TEST_F(SshdClientSession, TypedFingerprintsPutTheirAlgorithmsFirst) {
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  // Keeps the whole line, with the bit count, the comment and the type in brackets, where
  // KeygenPrint would cut out the fingerprint alone. The line end is stripped because the text
  // goes into a setting as it is.
  auto line = [&](const std::string& type) {
    const std::string cmd = "ssh-keygen -l -f " + m_sshd.Dir() + "/host_" + type + ".pub";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512] = {0};
      if (fgets(buf, sizeof buf, p)) out = buf;
      pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  };
  const std::string ed = line("ed25519"), ec = line("ecdsa");
  // The first two cases depend on the type in brackets, so its presence is checked before they
  // run.
  ASSERT_NE(ed.find("(ED25519)"), std::string::npos) << ed;
  ASSERT_NE(ec.find("(ECDSA)"), std::string::npos) << ec;
  struct Case {
    const char* name;
    std::string print;
    const char* presented;  // null: refused
  } cases[] = {
      {"ssh-keygen -l line of the Ed25519 key", ed, "ssh-ed25519"},
      {"ssh-keygen -l line of the ECDSA key", ec, "ecdsa-sha2-nistp256"},
      {"type before the fingerprint", "ssh-ed25519 " + KeygenPrint("-l", m_sshd.Dir() + "/host_ed25519.pub"),
       "ssh-ed25519"},
      {"fingerprint alone", KeygenPrint("-l", m_sshd.Dir() + "/host_ed25519.pub"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRun r = Login();
    r.settings->m_hostKeys.clear();
    r.settings->m_hostKeyFingerprints.push_back(new QtStr(W(c.print).AsSeq()));
    // RSA comes first and neither tested key does, so each accepted case passes only if its
    // algorithm was moved to the front.
    r.settings->m_hostKeyAlgs =
        RefPtr<QtStr>(new QtStr(u"rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256,ssh-ed25519"));
    r.onEvent = GracefulAfterLogin;
    Execute(r);
    EXPECT_FALSE(r.timedOut) << r.Trace();
    // The server presents its RSA key, the configured fingerprint belongs to the Ed25519 key, and
    // the two do not match.
    if (!c.presented) {
      EXPECT_EQ(All<HkAlgsReorderAbortedLog>(r).size(), 1u) << r.Trace();
      EXPECT_EQ(All<HkKeyRejectedLog>(r).size(), 1u) << r.Trace();
      continue;
    }
    ASSERT_EQ(All<KexDoneLog>(r).size(), 1u) << r.Trace();
    EXPECT_EQ(N(All<KexDoneLog>(r)[0]->m_hostKeyAlg.AsSeq()), c.presented);
    EXPECT_EQ(All<AuthCompletedLog>(r).size(), 1u) << r.Trace();
  }
}

TEST_F(SshdClientSession, AbortiveEndAndAKilledServer) {
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  {
    // The abort has to come first: the second block kills the server that both share.
    ClientRun r = Login();
    r.onEvent = [](Log& e, ClientRun& run) {
      if (e.m_type == ExtensionsLog::kType) run.Abort();
    };
    Execute(r);
    ASSERT_EQ(All<DisconnectedLog>(r).size(), 1u) << r.Trace();
    EXPECT_EQ(All<DisconnectedLog>(r)[0]->m_reason, 2);
    // Polls for up to one second, because the reason reaches sshd's log from another process.
    for (int i = 0; i < 50 && m_sshd.Log().find("StrellSshClient: Aborting") == std::string::npos; ++i) usleep(20000);
    EXPECT_NE(m_sshd.Log().find("StrellSshClient: Aborting"), std::string::npos) << m_sshd.Log();
  }
  {
    // The server goes away under the session: it ends with the error of
    // the layer below, and reports no disconnect of its own.
    ClientRun r = Login();
    // Kills the server from inside the event, when the login is over and the session is in full
    // use.
    r.onEvent = [this](Log& e, ClientRun&) {
      if (e.m_type == ExtensionsLog::kType) m_sshd.Kill();
    };
    Execute(r);
    EXPECT_FALSE(r.timedOut) << r.Trace();
    EXPECT_TRUE(All<DisconnectedLog>(r).empty()) << r.Trace();
    EXPECT_NE(r.error, "") << r.Trace();
  }
}

namespace {

// Accepts every key it is asked about and has it saved; counts the calls.
class SavingCallback : public HostKeyCallback {
 public:
  int32_t Decide(bool, const RefPtr<SshKeys::HostKey>&, uint32_t situation) override {
    // Records each question, so an empty list proves that the client never asked.
    m_situations.push_back(situation);
    return 2;
  }
  std::vector<uint32_t> m_situations;
};

// The host name and port given here must match those Stored looks up, or the key would not be
// found again. An origin of 0 marks a key that a person accepted.
RefPtr<SshKeys::HostKey> StoreKey(const std::string& blob, int port, unsigned char origin) {
  uint64_t info = 0;
  RefPtr<SshKeys::HostKey> k(new SshKeys::HostKey(
      u"127.0.0.1", static_cast<uint32_t>(port),
      SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(blob.data()), blob.size()), info));
  k->m_data.m_origin = origin;
  return k;
}

// The stored keys of the server: their blobs and comments.
std::map<std::string, std::string> Stored(int port) {
  std::map<std::string, std::string> out;
  // The lookup goes by a hash of the host name together with the port, so keys stored for another
  // port are left out.
  for (const auto& k : ListStoredHostKeys(NameToSha256Base32(u"127.0.0.1").AsSeq(), static_cast<uint32_t>(port))) {
    const datavect<unsigned char>& b = k->m_data.m_publicKey;
    out[std::string(reinterpret_cast<const char*>(b.data()), b.size())] = N(k->m_data.m_comment.AsSeq());
  }
  return out;
}

}  // namespace

TEST_F(SshdClientSession, HostKeysOfTheServerAreProvenSavedAndErased) {
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  // Has to come before the first Insert, so that the stored keys and the counts below belong to
  // this test alone.
  const std::string registry = regtest::UseFreshRegistry();
  const std::string ed = m_sshd.HostKeyBlob("ed25519"), ec = m_sshd.HostKeyBlob("ecdsa"), rsa = m_sshd.HostKeyBlob("rsa");
  // A person accepted the ECDSA key earlier.
  HostKeyManager().Insert(StoreKey(ec, m_sshd.Port(), 0).GetRef());
  const std::string user = N(GetProcessUserName(1).AsSeq());

  auto run = [&](RefPtr<SavingCallback> cb) {
    ClientRun r = Login();
    // With no key in the settings, the decision falls to the stored keys and the callback.
    r.settings->m_hostKeys.clear();
    r.settings->m_noGlobalSettings = false;
    // Without ECDSA, so that the stored ECDSA key does not come first.
    r.settings->m_hostKeyAlgs = RefPtr<QtStr>(new QtStr(u"ssh-ed25519,rsa-sha2-512,rsa-sha2-256"));
    r.callback = RefPtr<HostKeyCallback>(cb.Get());
    r.onEvent = [](Log& e, ClientRun& x) {
      // GracefulAfterLogin would end the connection before the server's list of keys had been
      // dealt with. An aborted sync ends the run too, so a failure shows in the checks and not as
      // a timeout.
      if (e.m_type == HkSyncDoneLog::kType || e.m_type == HkSyncAbortedLog::kType) x.Graceful();
    };
    Execute(r);
    return r;
  };
  {
    RefPtr<SavingCallback> cb(new SavingCallback);
    ClientRun r = run(cb);
    EXPECT_FALSE(r.timedOut) << r.Trace();
    // The store held another key of the server: situation 1.
    EXPECT_EQ(cb->m_situations, std::vector<uint32_t>{1});
    ASSERT_EQ(All<HkKeySavedLog>(r).size(), 1u) << r.Trace();
    EXPECT_TRUE(All<HkKeySavedLog>(r)[0]->m_globalDb);
    ASSERT_EQ(All<HkSyncDoneLog>(r).size(), 1u) << r.Trace();
    const HkSyncDoneLog& d = *All<HkSyncDoneLog>(r)[0];
    // Ed25519, ECDSA and RSA. The first was just saved through the callback and the second was
    // stored beforehand, which leaves RSA as the only new one.
    EXPECT_EQ(d.m_received, 3u);
    EXPECT_EQ(d.m_savedToGlobal, 1u);  // the RSA key, proven
    // The counts cannot be negative, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(d.m_notVerified + d.m_notDecoded + d.m_rejected + d.m_erasedFromGlobal, 0u);
    const auto stored = Stored(m_sshd.Port());
    ASSERT_EQ(stored.size(), 3u);
    // The comment records how a key got in: by a decision, or automatically through the sync. The
    // next block shows that this decides which keys may be erased.
    EXPECT_EQ(stored.at(ed), "Accepted by " + user + ".");
    EXPECT_EQ(stored.at(rsa), "Accepted automatically on behalf of " + user + ".");
  }
  {
    // The server drops its RSA and ECDSA keys: the automatically saved one
    // goes, the one a person accepted stays.
    ASSERT_TRUE(m_sshd.Restart("AuthorizedKeysFile " + m_dir + "/authorized_keys\n", {"ed25519"})) << m_sshd.Why();
    RefPtr<SavingCallback> cb(new SavingCallback);
    ClientRun r = run(cb);
    // The Ed25519 key was saved by the first run, so this time it is known and nobody is asked.
    EXPECT_TRUE(cb->m_situations.empty());
    ASSERT_EQ(All<HkSyncDoneLog>(r).size(), 1u) << r.Trace();
    const HkSyncDoneLog& d = *All<HkSyncDoneLog>(r)[0];
    EXPECT_EQ(d.m_received, 1u);
    EXPECT_EQ(d.m_erasedFromGlobal, 1u);
    ASSERT_EQ(All<HkSyncKeyErasedLog>(r).size(), 1u);
    const auto stored = Stored(m_sshd.Port());
    // The Ed25519 key, which the server still has, and the ECDSA key, which was accepted by a
    // person.
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.count(rsa), 0u);
    EXPECT_EQ(stored.count(ec), 1u);
  }
  regtest::RemoveTree(registry);
}

TEST_F(SshdClientSession, OverPipeEndsRelayedBySocat) {
  if (!posixpeer::HaveProgram("socat")) KRO_PEER_MISSING("socat is missing");
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  // socat relays its standard streams to sshd; the session has the other
  // ends of the two pipes.
  int toRelay[2], fromRelay[2];
  // Close-on-exec keeps the original pipe ends out of socat; the copies made by dup2 lose the flag
  // and survive. Otherwise socat would itself hold a write end of its input and never see the end
  // of the stream.
  ASSERT_EQ(pipe2(toRelay, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromRelay, O_CLOEXEC), 0);
  // Built before the fork, so the child has nothing to allocate between fork and exec.
  const std::string target = "TCP:127.0.0.1:" + std::to_string(m_sshd.Port());
  const pid_t relay = fork();
  if (relay == 0) {
    dup2(toRelay[0], 0);
    dup2(fromRelay[1], 1);
    execlp("socat", "socat", "STDIO", target.c_str(), (char*)nullptr);
    // Reached only if exec failed. _exit leaves without running the exit handlers and buffers
    // copied from the test process.
    _exit(127);
  }
  // The parent drops the child's ends. If it kept fromRelay[1], the session's read end would not
  // report the end of the stream when socat exits.
  close(toRelay[0]);
  close(fromRelay[1]);
  ClientRun r = Login();
  // The session reads what socat writes and writes what socat reads, hence the crossed ends.
  r.pipeRead = plat::FileObject::Insert(fromRelay[0]);
  r.pipeWrite = plat::FileObject::Insert(toRelay[1]);
  r.onEvent = GracefulAfterLogin;
  Execute(r);
  // socat may still be running after the session has ended; waitpid then collects it so that no
  // zombie is left.
  kill(relay, SIGTERM);
  waitpid(relay, nullptr, 0);
  EXPECT_FALSE(r.timedOut) << r.Trace();
  EXPECT_EQ(All<AuthCompletedLog>(r).size(), 1u) << r.Trace();
  // No connector: no connect event; the first is the server's version.
  ASSERT_FALSE(r.Codes().empty());
  EXPECT_EQ(r.Codes()[0], VersionReceivedLog::kType) << r.Trace();
  EXPECT_TRUE(All<ConnectStartedLog>(r).empty());
}

namespace {

// Once the managers may start (after the login), opens an SFTP session
// through the published starter as a mount would, and on a thread of the
// mount's own waits for its VERSION, then calls `then`.
struct SftpAfterLogin {
  RefPtr<Sftp::Session> sftp{new Sftp::Session};
  // Destroying a std::thread that is still joinable terminates the program, so both the tests and
  // the destructor join it.
  std::thread waiter;
  int32_t state = 0;
  // Call before Execute. The handler and the thread keep references to this object and to the run.
  // The tests declare the run first, so this object is destroyed first and joins its thread while
  // the run still exists.
  void Arm(ClientRun& r, std::function<void(ClientRun&)> then) {
    r.mask = StrellSshClientSession::kSftpStarter;
    r.onEvent = [this, then](Log& e, ClientRun& run) {
      if (e.m_type != ExtensionsLog::kType) return;
      // The mask set above asks for the starter, which is then found in slot 1 of the run's
      // interfaces.
      auto* starter = dynamic_cast<Sftp::Session::Starter*>(run.interfaces[1].Get());
      ASSERT_TRUE(starter);
      sftp->Start(RefPtr<Sftp::Session::Starter>(starter), RefPtr<QtStr>(), 0);
      // Waiting here would block the event handler until VERSION came, so the wait moves to a
      // thread of its own. That thread also calls `then`.
      waiter = std::thread([this, then, &run] {
        // Each check stores the state it read, so the test can see how far the session got. The
        // 100 ms limit on the wait makes it look again even if no event is signalled.
        sshdpeer::WaitWhile([&] { return (state = sftp->GetState(true)) < 4; },
                            [&] { WaitForSingleObject(sftp->GetCallbacksEvent(), 100); });
        then(run);
      });
    };
  }
  ~SftpAfterLogin() {
    if (waiter.joinable()) waiter.join();
  }
};

}  // namespace

TEST_F(SshdClientSession, SftpSessionThroughThePublishedStarter) {
  if (!StartSshd("Subsystem sftp internal-sftp\n")) KRO_PEER_MISSING(m_sshd.Why());
  ClientRun r = Login();
  SftpAfterLogin s;
  int32_t version = 0;
  s.Arm(r, [&](ClientRun& run) {
    version = s.sftp->GetVersion();
    run.Graceful();
  });
  Execute(r);
  // The thread writes state and version; joining it first makes both complete and visible to the
  // checks below.
  if (s.waiter.joinable()) s.waiter.join();
  EXPECT_FALSE(r.timedOut) << r.Trace();
  EXPECT_EQ(s.state, 4) << r.Trace();
  // The protocol version that OpenSSH's SFTP server answers with.
  EXPECT_EQ(version, 3);
  ASSERT_EQ(All<ChannelOpenedLog>(r).size(), 1u) << r.Trace();
  EXPECT_EQ(N(All<ChannelOpenedLog>(r)[0]->m_channelType.AsSeq()), "session");
}

namespace {

// The connection thread's handler of a jump connection: the connection may
// end once its last channel has closed.
class EndWhenIdle : public Handler {
 public:
  void FirstChannelOpened() override { ++m_first; }
  bool ChannelsIdle(bool) override {
    ++m_idle;
    // False lets the connection go. With the delay of 0 below, it may end without waiting for
    // another channel.
    return false;
  }
  uint32_t IdleDelay() override { return 0; }
  void ActivityStarted() override {}
  void ActivityEnded() override {}
  int m_first = 0, m_idle = 0;
};

}  // namespace

TEST_F(SshdClientSession, LastChannelClosedEndsAConnectionTheHandlerLetsGo) {
  if (!StartSshd("Subsystem sftp internal-sftp\n")) KRO_PEER_MISSING(m_sshd.Why());
  ClientRun r = Login();
  // The test keeps its own reference so that the counters can still be read after the run.
  RefPtr<EndWhenIdle> handler(new EndWhenIdle);
  r.handler = RefPtr<Handler>(handler.Get());
  SftpAfterLogin s;
  // The mount lets its session go: the channel closes.
  s.Arm(r, [&](ClientRun&) { s.sftp = RefPtr<Sftp::Session>(); });
  Execute(r);
  // The thread drops the session reference, so it has to be finished before s goes away.
  if (s.waiter.joinable()) s.waiter.join();
  EXPECT_FALSE(r.timedOut) << r.Trace();
  EXPECT_EQ(handler->m_first, 1);
  // One channel was opened and closed, so the handler is asked exactly once whether the connection
  // may end.
  EXPECT_EQ(handler->m_idle, 1);
  // The connection ended with its last channel; the session shuts down by
  // internal logic.
  ASSERT_EQ(All<DisconnectedLog>(r).size(), 1u) << r.Trace();
  // The test never calls Graceful or Abort, so reason 0 shows that the connection ended itself.
  EXPECT_EQ(All<DisconnectedLog>(r)[0]->m_reason, 0);
  for (int i = 0; i < 50 && m_sshd.Log().find("Disconnect by internal logic") == std::string::npos; ++i) usleep(20000);
  EXPECT_NE(m_sshd.Log().find("StrellSshClient: Disconnect by internal logic"), std::string::npos) << m_sshd.Log();
}
