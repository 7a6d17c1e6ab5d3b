// End to end: a mount's connection to one sshd goes through an SSH jump
// proxy to a second sshd that only a profile file names (written by our
// encoder): the jump connection takes its host, port, user, host key and
// its public-key method (the first key of the user's ssh-agent) from the
// file, and its tunnel carries the SFTP session.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/WaitForManyObjects.h"
#include "fuzz/TskConfigSupport.h"
#include "platform/ModuleText.h"
#include "platform/Wait.h"
#include "sftp/messages/QtSftpStat.h"
#include "ssh/client/ConnectionThread.h"
#include "ssh/client/SftpClientOps.h"
#include "ssh/client/SftpClientSession.h"
#include "ssh/client/SshClientProfileFile.h"
#include "ssh/client/logs/SshClientAuthLogs.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/ProfileTestUtil.h"
#include "tests/ssh/SshTestAgent.h"
#include "tests/ssh/SshTestKeys.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/client/AgentPeers.h"
#include "tests/ssh/client/ClientSessionRun.h"

using namespace SshClient;

namespace {

// Runs one SFTP stat request through two local sshd servers and then checks the logs of both ends.
// The test first writes an authorized-keys file for each server, then encodes the jump login into
// a file under the same temporary directory. The mount's settings carry only the path of that
// file, along with the target's port, key pair and host key. A connection thread works from these
// settings and hands back a starter, on which an SFTP session runs. Events collects what the
// client logs meanwhile, and the last checks read it once the connection's block has been left.
std::u16string U(const std::string& s) { return plat::Utf8ToUtf16(s); }
// Narrows each unit to one char, so only ASCII text comes through unchanged; that is enough for
// the log texts and temporary paths compared here.
std::string N(SeqPtr<WCHAR> w) {
  std::string s;
  for (WCHAR c : w) s.push_back(static_cast<char>(c));
  return s;
}

// Keeps every logged event in order of arrival. The lock lets the test read the list while the
// connection may still be logging from another thread.
class Events : public Logger {
 public:
  void Log(const RefPtr<SshClient::Log>& e) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back(e);
  }
  // Picks the events whose dynamic type is E or derives from it, in logged order. The result holds
  // its own references, so it stays usable after the lock is released.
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
    for (const auto& e : m_events)
      t += std::string(e->m_jump ? "[jump] " : "") + std::to_string(e->m_type) + ": " + N(e->Describe().AsSeq()) + "\n";
    return t;
  }

 private:
  std::mutex m_lock;
  std::vector<RefPtr<SshClient::Log>> m_events;
};

// Both servers are logged in to as the account running the test, taken from the effective user id;
// "root" stands in when that id has no passwd entry.
std::string User() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

RefPtr<QtBytes> BytesOf(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return b;
}

TEST(ProfileJumpSshd, AgentKeyFromTheProfileCarriesTheSession) {
  if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) KRO_PEER_MISSING("no OpenSSH sftp-server");
  profiletest::KeyDir keys;
  agentpeers::TmpDir dir;
  logintest::TestAgent agent(dir.path);
  ASSERT_TRUE(agent.Up());
  ASSERT_TRUE(agent.AddNewKey("ed25519"));
  agentpeers::AuthSock sock(agent.Socket());

  // The jump host accepts the agent's key only; the target the mount's own.
  const logintest::TestKeypair mountKey = logintest::MakeTestKeypair(u"ssh-ed25519");
  // The temporary stream closes at the end of the statement, so the keys are on disk before either
  // sshd starts. Each file holds one key, so a login with the other connection's key would be
  // refused.
  std::ofstream(dir.path + "/jump_keys") << agent.PublicLine(0) << "\n";
  std::ofstream(dir.path + "/target_keys") << mountKey.authorizedLine << "\n";
  sshdpeer::Sshd jumpHost, target;
  if (!jumpHost.Start("AuthorizedKeysFile " + dir.path + "/jump_keys\n")) KRO_PEER_MISSING(jumpHost.Why());
  if (!target.Start("AuthorizedKeysFile " + dir.path + "/target_keys\nSubsystem sftp /usr/lib/openssh/sftp-server\n"))
    KRO_PEER_MISSING(target.Why());

  // The profile of the jump proxy: host, port, user, public key from the
  // OpenSSH agent at position 1, and the jump host's key.
  const std::string profilePath = dir.path + "/jump.tsk";
  {
    TskConfig c;
    c.profile = RefPtr<TskProfile::Profile>(new TskProfile::Profile);
    TskProfile::Login& l = c.profile->m_login;
    l.m_wsHost = basic_ncstring<WCHAR>(u"127.0.0.1");
    l.m_nPort = static_cast<uint32_t>(jumpHost.Port());
    const std::u16string user = U(User());
    l.m_wsUsername = basic_ncstring<WCHAR>(SeqPtr<WCHAR>(user.data(), user.size()));
    l.m_nInitAuthMethod = 2;
    l.m_publickey.m_type = 4;
    // Positions count from 1 here, while PublicLine above counts from 0: both mean the single key
    // added to the agent.
    l.m_publickey.m_id = 1;
    l.m_bTryGssapiKeyexIfAvailable = false;
    // The blob is binary and may contain zero bytes, so it is passed on with its size and not as a
    // C string.
    const std::string blob = jumpHost.HostKeyBlob("ed25519");
    uint64_t info = 0;
    RefPtr<SshKeys::HostKey> hk(new SshKeys::HostKey(
        SeqPtr<WCHAR>(u"127.0.0.1"), static_cast<uint32_t>(jumpHost.Port()),
        SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(blob.data()), blob.size()), info));
    c.hostKeys.push_back(RefPtr<SshKeys::HostKeyToken>(new SshKeys::HostKeyToken(hk)));
    const datavect<unsigned char> bytes = tskconfigtest::EncodeFile(c);
    // As with the key files, the stream is closed by the end of this statement, so the profile is
    // complete before the connection thread opens it.
    std::ofstream(profilePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // The mount: the target, through a jump proxy that only the profile names.
  RefPtr<Settings> s = clientrun::ClientSettings(
      User(), {RefPtr<Auth>(new PkKeypairAuth({2, 1}, mountKey.keypair, false))}, target.Port());
  // Only the target's host key is given here; the jump host's key is left to the profile file.
  s->m_hostKeys.push_back(BytesOf(target.HostKeyBlob("ed25519")).Get());
  s->m_noGlobalSettings = s->m_noGlobalProxySettings = s->m_noGlobalKeypairs = s->m_noGlobalHostKeys = true;
  s->m_noProfileProxySettings = s->m_noProfileKeypairs = s->m_noProfileHostKeys = true;
  RefPtr<ProxySettings> proxy(new ProxySettings);
  proxy->m_usingProxy = true;
  proxy->m_proxyType = ProxySettingsData::SshJump;
  // wpath is declared outside the connection's block, so the characters pointed to below outlive
  // the thread that uses the settings.
  const std::u16string wpath = U(profilePath);
  proxy->m_sshProfilePath = SeqPtr<WCHAR>(wpath.data(), wpath.size());
  s->m_proxySettings = proxy;

  RefPtr<Events> events(new Events);
  {
    // Locals go in reverse order at the end of this block: the operation, the session and the
    // starter before the thread holder.
    ThreadHolder thread;
    ConnectionThread::Create(thread);
    thread->SetSettings(s);
    thread->SetProfile(RefPtr<Profile>(new SshClientProfiles));
    thread->SetLogger(RefPtr<Logger>(events.Get()));
    thread->SelectInterfaces(ConnectionThread::kSftpStarter);
    thread->Start();
    RefPtr<Sftp::Session::Starter> starter = thread->GetSftpStarter();
    ASSERT_TRUE(starter) << events->Trace() << jumpHost.Log();
    RefPtr<Sftp::Session> session(new Sftp::Session);
    session->Start(starter, RefPtr<QtStr>(), 0);
    // Each wait on the event is capped at 100 ms, so the state is looked at again even when no
    // callback arrives.
    sshdpeer::WaitWhile([&] { return session->GetState(true) < 4; },
                        [&] { WaitForSingleObject(session->GetCallbacksEvent(), 100); });
    EXPECT_GE(session->GetVersion(), 3) << events->Trace();
    const std::u16string wdir = U(dir.path);
    RefPtr<Sftp::DoneEvent<Sftp::Stat>> op(new Sftp::DoneEvent<Sftp::Stat>);
    // The path is the test's own temporary directory. The target sshd runs on the same machine, so
    // the directory exists there and the request should bring attributes back.
    op->SetRequest(
        RefPtr<QtSftpStat>(new QtSftpStat(RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(wdir.data(), wdir.size()))), 0xFFFFFFFF)));
    session->Send(RefPtr<Sftp::Op>(op.Get()));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(op->GetEventHandle(), 60000));
    EXPECT_TRUE(op->GetAttrs()) << events->Trace();
  }

  // The profile was loaded for the jump connection, which signed with the
  // agent's key; both logins are in the sshd logs.
  const auto loaded = events->All<JumpProfileLoadedLog>();
  // One load is expected, since only the jump connection has a profile path. The assertion also
  // guards the loaded[0] below.
  ASSERT_EQ(loaded.size(), 1u) << events->Trace();
  EXPECT_EQ(N(loaded[0]->m_profile->AsSeq()), profilePath);
  EXPECT_TRUE(events->All<JumpProfileLoadWarningLog>().empty()) << events->Trace();
  const auto signedByAgent = events->All<PkAgentSignedLog>();
  // The target login signs with the mount's own key pair, so the agent should have signed once,
  // for the jump.
  ASSERT_EQ(signedByAgent.size(), 1u) << events->Trace();
  EXPECT_TRUE(signedByAgent[0]->m_jump);
  EXPECT_NE(jumpHost.Log().find("Accepted publickey"), std::string::npos) << jumpHost.Log();
  EXPECT_NE(target.Log().find("Accepted publickey"), std::string::npos) << target.Log();
}

}  // namespace
