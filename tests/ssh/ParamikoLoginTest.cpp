// The client session logs in to a scripted paramiko server (Debian's
// python3) for what sshd would need system accounts for: a password, a
// password change asked by the server, keyboard-interactive with one prompt,
// two prompts and a repeated request, and the extended failure that names
// the password's status; and a password login through a SOCKS5 proxy
// (microsocks) that asks for its own user and password.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/net/PosixPeer.h"
#include "tests/ssh/ParamikoServer.h"
#include "tests/ssh/SshClientLogin.h"
#include "tests/ssh/SshdPeer.h"

using namespace logintest;
using namespace SshClient;
using paramikopeer::ParamikoServer;
using paramikopeer::Python;

namespace {

RefPtr<PwdAuth> Password(const std::u16string& pw, int32_t kbdiPolicy = 1) {
  RefPtr<PwdAuth> p(new PwdAuth);
  p->SetPassword(SeqPtr<WCHAR>(pw.data(), pw.size()));
  p->m_kbdiPwdPolicy = kbdiPolicy;
  return p;
}

void SetSecret(SecretBlock& block, const std::string& s) {
  block.SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size()), u"test");
}

// User input: a new password when the server asks for a change, answers to
// the prompts of a pending info request by their texts, otherwise the
// method the state ranks first; nothing after eight answers.
class ScriptedInput : public UserInputHandler {
 public:
  RefPtr<Auth> RequestAuth(bool, AuthState& state) override {
    if (++m_calls > 8) return RefPtr<Auth>();
    if (RefPtr<PwdAuth> change = state.GetPwdChangeAuth()) {
      RefPtr<PwdAuth> p(new PwdAuth);
      p->m_password = change->m_password;
      p->m_passwordSet = true;
      p->m_changePassword = true;
      SetSecret(p->m_newPassword, m_newPassword);
      return RefPtr<Auth>(p.Get());
    }
    if (state.HasPendingInfoRequest()) {
      RefPtr<KbdiAuth> k(new KbdiAuth(true));
      const auto& prompts = state.GetInfoRequest()->m_prompts;
      for (uint32_t i = 0; i < prompts.size(); ++i) {
        const std::string p = N(prompts[i].m_prompt.AsSeq());
        m_prompts.push_back(p);
        if (m_answers.count(p)) SetSecret(k->m_responses[i], m_answers[p]);
      }
      return RefPtr<Auth>(k.Get());
    }
    std::vector<RefPtr<Auth>> list;
    const size_t first = state.BuildMethodList(list);
    return first < list.size() ? list[first] : RefPtr<Auth>();
  }
  std::string m_newPassword;
  std::map<std::string, std::string> m_answers;
  std::vector<std::string> m_prompts;
  int m_calls = 0;
};

struct Case {
  std::string scenario;
  std::vector<RefPtr<Auth>> methods;
  RefPtr<ScriptedInput> input;  // null: no user input
  std::string error;            // "" for a successful login
  std::vector<std::string> seen;
};

LoginOutcome LogIn(const ParamikoServer& server, const Case& c, uint16_t socksPort = 0) {
  RefPtr<Settings> s = LoginSettings("kro", c.methods);
  LoginSetup setup;
  setup.port = server.Port();
  setup.pinnedBlob = server.HostKeyBlob();
  setup.settings = s;
  setup.input = RefPtr<UserInputHandler>(c.input.Get());
  if (socksPort) {
    setup.proxyType = 2;
    setup.proxyPort = socksPort;
    setup.proxyUser = "kro";
    setup.proxyPass = "s3cret";
  }
  return RunLogin(setup);
}

RefPtr<ScriptedInput> Input(std::map<std::string, std::string> answers = {}, std::string newPassword = "") {
  RefPtr<ScriptedInput> i(new ScriptedInput);
  i->m_answers = std::move(answers);
  i->m_newPassword = std::move(newPassword);
  return i;
}

RefPtr<Auth> A(const RefPtr<PwdAuth>& p) { return RefPtr<Auth>(p.Get()); }
RefPtr<Auth> None() { return RefPtr<Auth>(new NoneAuth); }

}  // namespace

TEST(ParamikoLogin, PasswordsAndKeyboardInteractive) {
  if (access(Python().c_str(), X_OK) != 0 || std::system((Python() + " -c 'import paramiko' 2>/dev/null").c_str()) != 0)
    KRO_PEER_MISSING("python3 with paramiko is missing");
  const std::vector<Case> cases = {
      {"password", {A(Password(u"pw1"))}, {}, "", {"password pw1"}},
      {"password", {A(Password(u"wrong"))}, {}, "7/14 User input is disabled", {"password wrong"}},
      // The server asks for a new password; user input gives it.
      {"change", {A(Password(u"old"))}, Input({}, "new"), "", {"password old", "password-change old new"}},
      // Only keyboard-interactive: the configured password is sent through
      // it and answers the single password prompt by itself.
      {"kbdi1", {None(), A(Password(u"pw1"))}, {}, "", {"none kro", "kbdi []", "responses pw1"}},
      // Two prompts are not a password prompt: the password attempt is
      // given up and user input answers both.
      {"kbdi2",
       {None(), A(Password(u"pw1"))},
       Input({{"Code: ", "42"}, {"Password: ", "pw1"}}),
       "",
       {"none kro", "kbdi []", "kbdi []", "responses 42,pw1"}},
      // A second request after the password was sent goes to user input
      // under policy 1 ...
      {"repeat",
       {None(), A(Password(u"pw1", 1))},
       Input({{"Password again: ", "pw1"}}),
       "",
       {"none kro", "kbdi []", "responses pw1", "responses pw1"}},
      // ... and gives the attempt up under policy 0; without user input the
      // run ends.
      {"repeat",
       {None(), A(Password(u"pw1", 0))},
       {},
       "7/14 User input is disabled",
       {"none kro", "kbdi []", "responses pw1"}},
      // A server that offers only methods the client does not have.
      {"unsupported",
       {None(), A(Password(u"pw1"))},
       Input(),
       "7/14 No supported authentication methods remaining",
       {"none kro"}},
      // An expired password is not sent again through keyboard-interactive.
      {"expired", {None(), A(Password(u"pw1"))}, {}, "7/14 User input is disabled", {"none kro", "password pw1"}},
      // Without a status it is.
      {"fallback", {None(), A(Password(u"pw1"))}, {}, "", {"none kro", "password pw1", "kbdi []", "responses pw1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario + " " + std::to_string(&c - cases.data()));
    ParamikoServer server(c.scenario);
    ASSERT_TRUE(server.Up()) << server.Log();
    const LoginOutcome o = LogIn(server, c);
    EXPECT_EQ(o.error, c.error) << o.Trace() << "\n" << server.Log();
    EXPECT_EQ(o.success, c.error.empty());
    EXPECT_EQ(server.Seen(), c.seen);
  }
}

TEST(ParamikoLogin, EventsOfTheKeyboardInteractiveAndFailurePaths) {
  if (access(Python().c_str(), X_OK) != 0 || std::system((Python() + " -c 'import paramiko' 2>/dev/null").c_str()) != 0)
    KRO_PEER_MISSING("python3 with paramiko is missing");
  {
    // The extended failure reaches the event: status name and message,
    // submethods, methods remaining.
    ParamikoServer server("expired");
    ASSERT_TRUE(server.Up());
    const LoginOutcome o = LogIn(server, {"expired", {None(), A(Password(u"pw1"))}, {}, "", {}});
    const auto failures = o.events->All<AuthFailureReceivedLog>();
    ASSERT_EQ(failures.size(), 2u) << o.Trace();
    EXPECT_EQ(N(failures[0]->m_methodsRemaining.AsSeq()), "password,keyboard-interactive");
    EXPECT_EQ(N(failures[1]->m_methodsRemaining.AsSeq()), "keyboard-interactive");
    EXPECT_EQ(N(failures[1]->m_statusName.AsSeq()), "password-expired");
    EXPECT_EQ(N(failures[1]->m_statusMessage.AsSeq()), "The password has expired.");
    EXPECT_EQ(N(failures[1]->m_kbdiSubmethods.AsSeq()), "pw");
    EXPECT_EQ(N(failures[1]->m_auth->GetMethodName()), "password");
  }
  {
    // Two prompts under policy 1: given up with reason 1, then the prompts
    // reach user input with their texts.
    ParamikoServer server("kbdi2");
    ASSERT_TRUE(server.Up());
    RefPtr<ScriptedInput> input = Input({{"Code: ", "42"}, {"Password: ", "pw1"}});
    const LoginOutcome o = LogIn(server, {"kbdi2", {None(), A(Password(u"pw1"))}, input, "", {}});
    EXPECT_TRUE(o.success) << o.Trace();
    const auto aborted = o.events->All<KbdiPwdAttemptAbortedLog>();
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(aborted[0]->m_reason, 1);
    EXPECT_EQ(input->m_prompts, (std::vector<std::string>{"Code: ", "Password: "}));
    const auto requests = o.events->All<KbdiInfoRequestReceivedLog>();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(N(requests[0]->m_request->m_name.AsSeq()), "Login");
    EXPECT_EQ(N(requests[0]->m_request->m_instruction.AsSeq()), "Two answers");
    EXPECT_TRUE(requests[0]->m_request->m_prompts[0].m_echo);
    EXPECT_FALSE(requests[0]->m_request->m_prompts[1].m_echo);
  }
  {
    // A repeated request under policy 0: reason 0.
    ParamikoServer server("repeat");
    ASSERT_TRUE(server.Up());
    const LoginOutcome o = LogIn(server, {"repeat", {None(), A(Password(u"pw1", 0))}, {}, "", {}});
    const auto aborted = o.events->All<KbdiPwdAttemptAbortedLog>();
    ASSERT_EQ(aborted.size(), 1u) << o.Trace();
    EXPECT_EQ(aborted[0]->m_reason, 0);
  }
  {
    // The change request reaches the event with its prompt.
    ParamikoServer server("change");
    ASSERT_TRUE(server.Up());
    const LoginOutcome o = LogIn(server, {"change", {A(Password(u"old"))}, Input({}, "new"), "", {}});
    EXPECT_TRUE(o.success) << o.Trace();
    const auto change = o.events->All<PwdChangeRequestedLog>();
    ASSERT_EQ(change.size(), 1u);
    EXPECT_EQ(N(change[0]->m_prompt.AsSeq()), "Password expired, choose a new one");
    EXPECT_EQ(N(change[0]->m_language.AsSeq()), "en");
  }
}

TEST(ParamikoLogin, PasswordThroughSocks5) {
  if (access(Python().c_str(), X_OK) != 0 || std::system((Python() + " -c 'import paramiko' 2>/dev/null").c_str()) != 0)
    KRO_PEER_MISSING("python3 with paramiko is missing");
  if (std::system("command -v microsocks >/dev/null") != 0) KRO_PEER_MISSING("microsocks is missing");
  const uint16_t port = sshdpeer::FreePort();
  const std::string p = std::to_string(port);
  const pid_t socks = fork();
  if (socks == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", p.c_str(), "-u", "kro", "-P", "s3cret", (char*)nullptr);
    _exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reap{socks};
  ASSERT_TRUE(sshdpeer::WaitListening(port, 60000));
  ParamikoServer server("password");
  ASSERT_TRUE(server.Up());
  const LoginOutcome o = LogIn(server, {"password", {A(Password(u"pw1"))}, {}, "", {}}, port);
  EXPECT_TRUE(o.success) << o.Trace() << "\n" << server.Log();
  EXPECT_EQ(server.Seen(), std::vector<std::string>{"password pw1"});
}
