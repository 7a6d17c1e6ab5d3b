// Agent forwarding through a real sshd (AllowAgentForwarding yes): a
// session channel asks for "auth-agent-req@openssh.com" and runs ssh-add -l
// on the server side, which lists the key of the local ssh-agent; with no
// agent the channel is refused and the event says which agent was missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/net/PosixPeer.h"
#include "tests/ssh/client/managers/ProxyTestClient.h"
#include "tests/ssh/client/managers/SessionCommand.h"
#include "tests/ssh/client/managers/TnlSession.h"

using namespace tnltest;

namespace {

// The list keeps the order given, and that order matters: the first test below relies on the
// second entry being tried when the first agent is not there. An empty list gives settings with no
// agents, which the text test at the end uses.
RefPtr<Tunnel::AuthAgentSettings> Agents(std::initializer_list<AuthAgentType> types) {
  RefPtr<Tunnel::AuthAgentSettings> s(new Tunnel::AuthAgentSettings);
  for (AuthAgentType t : types) {
    RefPtr<QtAuthAgentCtrl> a(new QtAuthAgentCtrl);
    a->m_type = t;
    s->agents.push_back(a);
  }
  return s;
}

// Looks at the flag every 20 ms for ms / 20 rounds, so 60000 means 3000 rounds, about a minute.
// The flag is read once more at the end, so a command that finishes during the last sleep still
// counts.
bool WaitDone(const sessioncmd::Outcome& o, int ms) {
  for (int i = 0; i < ms / 20 && !o.done; ++i) usleep(20000);
  return o.done;
}

// SSH_AUTH_SOCK for this process while the test runs.
class AuthSock {
 public:
  // An empty value removes the variable instead of setting it to an empty string. The old value is
  // copied first, because the pointer from getenv may no longer hold once the environment changes.
  explicit AuthSock(const std::string& value) {
    const char* old = std::getenv("SSH_AUTH_SOCK");
    // Kept apart from the text, so that a variable that was set but empty is restored as empty and
    // not removed.
    m_had = old != nullptr;
    if (old) m_old = old;
    if (value.empty())
      unsetenv("SSH_AUTH_SOCK");
    else
      setenv("SSH_AUTH_SOCK", value.c_str(), 1);
  }
  ~AuthSock() {
    if (m_had)
      setenv("SSH_AUTH_SOCK", m_old.c_str(), 1);
    else
      unsetenv("SSH_AUTH_SOCK");
  }

 private:
  bool m_had = false;
  std::string m_old;
};

class TnlAgentSshd : public TnlSshd {
 protected:
  void TearDown() override {
    // The check matters: the pid stays -1 when no agent was started, and kill with -1 would signal
    // every process this user may signal.
    if (m_agentPid > 0) kill(m_agentPid, SIGTERM);
    TnlSshd::TearDown();
  }
  // An ssh-agent of the test's own holding one new key; its socket path.
  std::string StartAgent() {
    const std::string sock = m_dir + "/agent.sock";
    const std::string key = m_dir + "/agent_key";
    std::string out;
    // With -s the agent goes to the background and prints shell commands that name its socket and
    // pid, so the pid has to come from this output.
    if (proxytest::Run("ssh-agent -a " + sock + " -s", &out) != 0) return "";
    const size_t at = out.find("SSH_AGENT_PID=");
    // 14 is the length of "SSH_AGENT_PID=", and atoi stops at the semicolon: "SSH_AGENT_PID=1234;
    // export" gives 1234. The pid is stored before the key steps, so TearDown ends the agent even
    // when one of them fails.
    if (at != std::string::npos) m_agentPid = std::atoi(out.c_str() + at + 14);
    if (proxytest::Run("ssh-keygen -q -t ed25519 -N '' -C forwarded-test-key -f " + key) != 0) return "";
    // The socket is passed for this one command, as the process itself gets it only when the test
    // creates its AuthSock.
    if (proxytest::Run("SSH_AUTH_SOCK=" + sock + " ssh-add -q " + key + " 2>&1") != 0) return "";
    return sock;
  }
  int m_agentPid = -1;
};

}  // namespace

TEST_F(TnlAgentSshd, RemoteSshAddListsTheLocalAgentsKey) {
  if (!posixpeer::HaveProgram("ssh-agent") || !posixpeer::HaveProgram("ssh-add"))
    KRO_PEER_MISSING("ssh-agent is missing");
  const std::string sock = StartAgent();
  ASSERT_NE(sock, "");
  AuthSock env(sock);
  if (!StartSshd("AllowAgentForwarding yes\n")) KRO_PEER_MISSING(m_sshd->Why());
  auto o = std::make_shared<sessioncmd::Outcome>();
  Run(
      [&](Tunnel::Manager& m) {
        // A PuTTY agent is never there: the OpenSSH agent after it is used.
        ASSERT_EQ(Wait(m.EnableAuthAgent(Agents({AuthAgentType::Putty, AuthAgentType::OpenSsh}))), Tunnel::Done);
        // Raised only once the manager has reported Done. A failed assertion above leaves just
        // this lambda, with the flag still down.
        o->go = true;
        ASSERT_TRUE(WaitDone(*o, 60000));
      },
      [&](LoginSession& s) { sessioncmd::Start(s, {{"auth-agent-req@openssh.com", ""}}, "ssh-add -l", o); });
  EXPECT_EQ(o->replies, std::vector<bool>{true});
  EXPECT_EQ(o->exitStatus, 0) << o->err;
  EXPECT_NE(o->out.find("forwarded-test-key (ED25519)"), std::string::npos) << o->out << o->err;
  EXPECT_EQ(m_errors, "");
  const std::string texts = m_events->Texts();
  // Lower bounds, since the number of agent channels is up to ssh-add. Event 42, which the test
  // without an agent expects, must not occur at all.
  EXPECT_GE(m_events->Count(41), 1) << texts;
  EXPECT_GE(m_events->Count(43), 1) << texts;
  EXPECT_EQ(m_events->Count(42), 0) << texts;
  EXPECT_NE(texts.find("OpenSSH agent"), std::string::npos) << texts;
}

TEST_F(TnlAgentSshd, NoAgentRefusesTheChannel) {
  if (!posixpeer::HaveProgram("ssh-add")) KRO_PEER_MISSING("ssh-add is missing");
  AuthSock env("");
  if (!StartSshd("AllowAgentForwarding yes\n")) KRO_PEER_MISSING(m_sshd->Why());
  auto o = std::make_shared<sessioncmd::Outcome>();
  Run(
      [&](Tunnel::Manager& m) {
        ASSERT_EQ(Wait(m.EnableAuthAgent(Agents({AuthAgentType::OpenSsh}))), Tunnel::Done);
        o->go = true;
        ASSERT_TRUE(WaitDone(*o, 60000));
        // Disabled only after the command has ended. The second call finds nothing left to disable
        // and says so.
        EXPECT_EQ(Wait(m.DisableAuthAgent()), Tunnel::Done);
        EXPECT_EQ(Wait(m.DisableAuthAgent()), Tunnel::NotEnabled);
      },
      [&](LoginSession& s) { sessioncmd::Start(s, {{"auth-agent-req@openssh.com", ""}}, "ssh-add -l", o); });
  // ssh-add -l exits with a nonzero status both when it cannot reach an agent and when the agent
  // has no keys.
  EXPECT_NE(o->exitStatus, 0);
  EXPECT_EQ(o->out.find("ED25519"), std::string::npos);
  EXPECT_EQ(m_errors, "");
  const std::string texts = m_events->Texts();
  EXPECT_GE(m_events->Count(42), 1) << texts;
  EXPECT_NE(texts.find("OpenSSH agent not found."), std::string::npos) << texts;
}

// A single configured agent is named in the text, while two get the general wording. Needs neither
// a server nor an agent.
TEST(TnlAgentTexts, NotFound) {
  using C = StrellTnlClientManager::AuthAgentChannel;
  EXPECT_EQ(std::u16string(C::NotFoundText(Agents({}).GetRef())), u"No authentication agents configured.");
  EXPECT_EQ(std::u16string(C::NotFoundText(Agents({AuthAgentType::Putty}).GetRef())), u"PuTTY agent not found.");
  EXPECT_EQ(std::u16string(C::NotFoundText(Agents({AuthAgentType::OpenSsh}).GetRef())), u"OpenSSH agent not found.");
  EXPECT_EQ(std::u16string(C::NotFoundText(Agents({AuthAgentType::OpenSsh, AuthAgentType::Putty}).GetRef())),
            u"No authentication agents found.");
}
