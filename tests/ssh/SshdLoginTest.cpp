// The client session logs in to a real OpenSSH sshd on 127.0.0.1 (its host
// keys made and pinned by the test): through the whole session graph, the
// user authentication tries "none", keypairs of each kind, an unknown key
// and then the next, a passphrase-protected key whose passphrase comes from
// user input, two keys where the server asks for both, keys held by a real
// ssh-agent, and shows the server's banner.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/net/PosixPeer.h"
#include "tests/ssh/SshClientLogin.h"
#include "tests/ssh/SshTestAgent.h"
#include "tests/ssh/client/AgentPeers.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"

using namespace logintest;
using namespace SshClient;

namespace {

std::string ProcessUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

// A folder of the test's own for authorized_keys, the banner and the agent.
struct Folder {
  Folder() {
    char t[] = "/tmp/kro-login-XXXXXX";
    path = mkdtemp(t) ? t : "";
  }
  ~Folder() {
    if (!path.empty()) std::system(("rm -rf " + path).c_str());
  }
  std::string path;
};

RefPtr<Settings> NewSettings(const std::vector<RefPtr<Auth>>& methods) { return LoginSettings(ProcessUser(), methods); }

RefPtr<Auth> KeyMethod(uint32_t slot, const TestKeypair& k) {
  return RefPtr<Auth>(new PkKeypairAuth({2, slot}, k.keypair, false));
}

// User input that answers what the state asks first: the method with the
// highest priority, a passphrase cached into a key that needs one; nothing
// after `limit` answers.
class FirstMethodInput : public UserInputHandler {
 public:
  explicit FirstMethodInput(std::string passphrase = std::string(), int limit = 8)
      : m_passphrase(std::move(passphrase)), m_limit(limit) {}
  RefPtr<Auth> RequestAuth(bool, AuthState& state) override {
    if (m_calls++ >= m_limit) return RefPtr<Auth>();
    std::vector<RefPtr<Auth>> list;
    const size_t first = state.BuildMethodList(list);
    if (first >= list.size()) return RefPtr<Auth>();
    if (auto* k = dynamic_cast<PkKeypairAuth*>(list[first].Get()); k && !m_passphrase.empty())
      CachePassphrase(*k->m_keypair.Get(), m_passphrase);
    return list[first];
  }
  int m_calls = 0;

 private:
  std::string m_passphrase;
  int m_limit;
};

class SshdLogin : public ::testing::Test {
 protected:
  bool StartSshd(const std::string& extra = std::string()) {
    std::ofstream(m_dir.path + "/authorized_keys") << m_authorized;
    if (!m_sshd.Start("AuthorizedKeysFile " + m_dir.path + "/authorized_keys\n" + extra)) return false;
    return true;
  }
  LoginSetup Setup(const RefPtr<Settings>& settings) {
    LoginSetup s;
    s.port = m_sshd.Port();
    s.pinnedBlob = m_sshd.HostKeyBlob("ed25519");
    s.settings = settings;
    return s;
  }
  Folder m_dir;
  std::string m_authorized;
  sshdpeer::Sshd m_sshd;
};

// The methods' descriptions in the completion event.
std::vector<std::string> Succeeded(const LoginOutcome& o) {
  std::vector<std::string> out;
  for (auto* e : o.events->All<AuthCompletedLog>())
    for (const auto& m : e->m_succeededMethods) out.push_back(N(m->Describe().AsSeq()));
  return out;
}

// The signature algorithms of the signed public-key requests, in order.
std::vector<std::string> SignedWith(const LoginOutcome& o) {
  std::vector<std::string> out;
  for (auto* e : o.events->All<AuthAttemptStartedLog>())
    if (auto* k = dynamic_cast<PkBaseAuth*>(e->m_auth.Get()); k && k->m_pkOk) out.push_back(N(k->m_algorithm.AsSeq()));
  return out;
}

}  // namespace

TEST_F(SshdLogin, NoneAloneEndsWithoutInput) {
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  const LoginOutcome o = RunLogin(Setup(NewSettings({RefPtr<Auth>(new NoneAuth)})));
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.error, "7/14 User input is disabled") << o.Trace();
  // Started, the server's failure naming publickey, then the abort.
  EXPECT_EQ(o.events->Codes(), (std::vector<int>{49, 52, 56}));
  ASSERT_EQ(o.events->All<AuthFailureReceivedLog>().size(), 1u);
  EXPECT_EQ(N(o.events->All<AuthFailureReceivedLog>()[0]->m_methodsRemaining.AsSeq()), "publickey");
}

TEST_F(SshdLogin, EachKeyKindLogsIn) {
  struct Case {
    const char16_t* alg;
    std::string signedWith;
  };
  const std::vector<Case> cases = {
      {u"ssh-ed25519", "ssh-ed25519"},
      {u"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
      {u"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
      // RSA signs with the first of its algorithms the server lists in
      // server-sig-algs, never with SHA-1.
      {u"ssh-rsa", "rsa-sha2-512"},
  };
  std::vector<TestKeypair> keys;
  for (const Case& c : cases) {
    keys.push_back(MakeTestKeypair(c.alg));
    m_authorized += keys.back().authorizedLine + "\n";
  }
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(N(cases[i].alg));
    const LoginOutcome o = RunLogin(Setup(NewSettings({RefPtr<Auth>(new NoneAuth), KeyMethod(1, keys[i])})));
    EXPECT_TRUE(o.success) << o.Trace() << "\n" << m_sshd.Log();
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(Succeeded(o), std::vector<std::string>{"publickey - Parameter 1"});
    EXPECT_EQ(SignedWith(o), std::vector<std::string>{cases[i].signedWith});
  }
}

TEST_F(SshdLogin, UnknownKeyThenTheNext) {
  const TestKeypair unknown = MakeTestKeypair(u"ssh-ed25519");
  const TestKeypair known = MakeTestKeypair(u"ecdsa-sha2-nistp384");
  m_authorized = known.authorizedLine + "\n";
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  const LoginOutcome o = RunLogin(Setup(NewSettings({KeyMethod(1, unknown), KeyMethod(2, known)})));
  EXPECT_TRUE(o.success) << o.Trace();
  EXPECT_EQ(Succeeded(o), std::vector<std::string>{"publickey - Parameter 2"});
  // The unknown key was only queried: one failure and no PK_OK for it.
  EXPECT_EQ(o.events->All<AuthFailureReceivedLog>().size(), 1u);
  ASSERT_EQ(o.events->All<PkAcceptedLog>().size(), 1u);
  EXPECT_EQ(N(o.events->All<PkAcceptedLog>()[0]->m_auth->Describe().AsSeq()), "publickey - Parameter 2");
}

TEST_F(SshdLogin, PassphraseFromUserInput) {
  const TestKeypair k = MakeTestKeypair(u"ssh-ed25519", "correct horse");
  m_authorized = k.authorizedLine + "\n";
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  {
    // Without user input the accepted key cannot sign: the event says so
    // (flag 2) and the run ends.
    const LoginOutcome o = RunLogin(Setup(NewSettings({KeyMethod(1, k)})));
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.error, "7/14 User input is disabled");
    ASSERT_EQ(o.events->All<PkAcceptedLog>().size(), 1u);
    EXPECT_EQ(o.events->All<PkAcceptedLog>()[0]->m_flags, 2u);
  }
  {
    RefPtr<FirstMethodInput> input(new FirstMethodInput("correct horse"));
    RefPtr<Settings> settings = NewSettings({KeyMethod(1, k)});
    settings->m_paramKeypairs[1] = k.keypair;
    LoginSetup s = Setup(settings);
    s.input = RefPtr<UserInputHandler>(input.Get());
    const LoginOutcome o = RunLogin(s);
    EXPECT_TRUE(o.success) << o.Trace();
    EXPECT_EQ(input->m_calls, 1);
    EXPECT_EQ(Succeeded(o), std::vector<std::string>{"publickey - Parameter 1"});
  }
}

TEST_F(SshdLogin, TwoKeysWhenTheServerAsksForBoth) {
  const TestKeypair a = MakeTestKeypair(u"ssh-ed25519");
  const TestKeypair b = MakeTestKeypair(u"ecdsa-sha2-nistp256");
  m_authorized = a.authorizedLine + "\n" + b.authorizedLine + "\n";
  if (!StartSshd("AuthenticationMethods publickey,publickey\n")) KRO_PEER_MISSING(m_sshd.Why());
  const LoginOutcome o = RunLogin(Setup(NewSettings({KeyMethod(1, a), KeyMethod(2, b)})));
  EXPECT_TRUE(o.success) << o.Trace() << "\n" << m_sshd.Log();
  EXPECT_EQ(Succeeded(o), (std::vector<std::string>{"publickey - Parameter 1", "publickey - Parameter 2"}));
  const auto failures = o.events->All<AuthFailureReceivedLog>();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0]->m_partialSuccess);
}

TEST_F(SshdLogin, KeysHeldByAnAgent) {
  if (std::system("command -v ssh-agent >/dev/null && command -v ssh-add >/dev/null") != 0)
    KRO_PEER_MISSING("ssh-agent or ssh-add missing");
  TestAgent agent(m_dir.path);
  ASSERT_TRUE(agent.Up());
  // Two keys in the agent; the server knows the second.
  ASSERT_TRUE(agent.AddNewKey("ed25519"));
  ASSERT_TRUE(agent.AddNewKey("ecdsa"));
  m_authorized = agent.PublicLine(1) + "\n";
  if (!StartSshd()) KRO_PEER_MISSING(m_sshd.Why());
  RefPtr<Settings> settings = NewSettings({RefPtr<Auth>(new NoneAuth)});
  RefPtr<FirstMethodInput> input(new FirstMethodInput);
  LoginSetup s = Setup(settings);
  agentpeers::AuthSock sock(agent.Socket());
  s.agents = true;
  s.input = RefPtr<UserInputHandler>(input.Get());
  const LoginOutcome o = RunLogin(s);
  EXPECT_TRUE(o.success) << o.Trace() << "\n" << m_sshd.Log();
  EXPECT_EQ(Succeeded(o), std::vector<std::string>{"publickey - OpenSSH 2"});
  EXPECT_EQ(SignedWith(o), std::vector<std::string>{"ecdsa-sha2-nistp256"});
  EXPECT_EQ(o.events->All<PkAgentSignedLog>().size(), 1u);
  // The OpenSSH agent listed both keys; the other kind of agent is not
  // available here, which is no failure to report.
  const auto listed = o.events->All<PkAgentKeysListedLog>();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0]->m_agentType, 0);
  EXPECT_EQ(listed[0]->m_count, 2u);
  EXPECT_TRUE(o.events->All<PkAgentKeysListFailedLog>().empty());
}

// An agent that lists its keys only once the server has received three
// more keep-alives: the wait for it holds up only the user authentication,
// so the connection's keep-alives reach the server meanwhile, and the login
// goes on with the agent's key.
TEST_F(SshdLogin, KeysListedLateByAnAgent) {
  if (std::system("command -v ssh-agent >/dev/null && command -v ssh-add >/dev/null") != 0)
    KRO_PEER_MISSING("ssh-agent or ssh-add missing");
  TestAgent agent(m_dir.path);
  ASSERT_TRUE(agent.Up());
  ASSERT_TRUE(agent.AddNewKey("ed25519"));
  m_authorized = agent.PublicLine(0) + "\n";
  if (!StartSshd("LogLevel DEBUG3\n")) KRO_PEER_MISSING(m_sshd.Why());
  const std::string relaySocket = m_dir.path + "/slow.sock";
  agentpeers::ScriptedAgent relay("unix", relaySocket, "relay",
                                  {agent.Socket(), "3:Received SSH2_MSG_IGNORE:" + m_sshd.LogPath(),
                                   m_dir.path + "/held", "11"});
  ASSERT_TRUE(relay.Up());
  agentpeers::AuthSock sock(relaySocket);
  RefPtr<FirstMethodInput> input(new FirstMethodInput);
  LoginSetup s = Setup(NewSettings({RefPtr<Auth>(new NoneAuth)}));
  s.agents = true;
  s.input = RefPtr<UserInputHandler>(input.Get());
  s.options = new QtSshOptions;
  s.options->m_sendBasedKeepAliveTimeoutMs = 300;
  const LoginOutcome o = RunLogin(s);
  EXPECT_TRUE(o.success) << o.Trace() << "\n" << m_sshd.Log();
  EXPECT_EQ(Succeeded(o), std::vector<std::string>{"publickey - OpenSSH 1"});
  EXPECT_EQ(sshdpeer::ReadFile(m_dir.path + "/held"), "held 11\n");
  const std::string log = m_sshd.Log();
  const size_t accepted = log.find("Accepted publickey");
  ASSERT_NE(accepted, std::string::npos) << log;
  size_t keepAlives = 0;
  for (size_t at = log.find("Received SSH2_MSG_IGNORE"); at < accepted; at = log.find("Received SSH2_MSG_IGNORE", at + 1))
    ++keepAlives;
  EXPECT_GE(keepAlives, 3u) << log;
}

TEST_F(SshdLogin, BannerIsReported) {
  const TestKeypair k = MakeTestKeypair(u"ssh-ed25519");
  m_authorized = k.authorizedLine + "\n";
  std::ofstream(m_dir.path + "/banner") << "Authorised use only.\nSecond line.\n";
  if (!StartSshd("Banner " + m_dir.path + "/banner\n")) KRO_PEER_MISSING(m_sshd.Why());
  const LoginOutcome o = RunLogin(Setup(NewSettings({KeyMethod(1, k)})));
  EXPECT_TRUE(o.success) << o.Trace();
  const auto banners = o.events->All<BannerReceivedLog>();
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(N(banners[0]->m_message.AsSeq()), "Authorised use only.\nSecond line.\n");
}
