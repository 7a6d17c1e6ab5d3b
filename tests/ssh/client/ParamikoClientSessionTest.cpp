// The client session against a scripted paramiko server: the
// "client-session-id" request goes out after the login only when the
// server's extension information allows global requests, and a server that
// takes another host key for a key re-exchange is cut off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/client/logs/SshClientAuthLogs.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "ssh/client/logs/SshClientHostKeyLogs.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/ParamikoServer.h"
#include "tests/ssh/client/ClientSessionRun.h"

using namespace clientrun;
using namespace SshClient;
using paramikopeer::ParamikoServer;

namespace {

// KRO_SOURCE_DIR has to expand to a string literal, because the path is joined to it by literal
// concatenation.
constexpr const char* kScript = KRO_SOURCE_DIR "/tests/ssh/paramiko_session_server.py";

// Makes the identifier from the server's name and port; records the reply.
class IdHandler : public SessionIdHandler {
 public:
  bool MakeSessionId(bool, SeqPtr<WCHAR> host, uint32_t port, basic_ncstring<WCHAR>& id) override {
    id = W("id-" + N(host) + ":" + std::to_string(port)).AsSeq();
    ++m_made;
    return true;
  }
  void SessionIdResult(bool, bool success) override { m_results.push_back(success); }
  int m_made = 0;
  std::vector<bool> m_results;
};

// Sets up a run with one password method, the server's own key blob among the host keys and
// ssh-ed25519 as the only algorithm named.
ClientRun PasswordLogin(const ParamikoServer& server) {
  RefPtr<PwdAuth> pw(new PwdAuth);
  pw->SetPassword(u"pw1");
  ClientRun r;
  r.settings = ClientSettings("kro", {RefPtr<Auth>(pw.Get())}, server.Port());
  const std::string blob = server.HostKeyBlob();
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
  r.settings->m_hostKeys.push_back(b.Get());
  r.settings->m_hostKeyAlgs = RefPtr<QtStr>(new QtStr(u"ssh-ed25519"));
  return r;
}

}  // namespace

TEST(ParamikoClientSession, ClientSessionIdOnlyWhenGlobalRequestsAreOk) {
  for (const char* scenario : {"requests-ok", "plain"}) {
    SCOPED_TRACE(scenario);
    const bool ok = std::string(scenario) == "requests-ok";
    ParamikoServer server(scenario, kScript);
    if (!server.Up()) KRO_PEER_MISSING("paramiko server did not start: " + server.Log());
    RefPtr<IdHandler> ids(new IdHandler);
    ClientRun r = PasswordLogin(server);
    r.sessionId = RefPtr<SessionIdHandler>(ids.Get());
    // The run needs an event after which it can end. With "requests-ok" that is the reply to the
    // request; in "plain" no request goes out, so a wait for a reply would never finish and the
    // extensions event is taken instead.
    r.onEvent = [ok](Log& e, ClientRun& run) {
      if (e.m_type == (ok ? SessionIdReponseReceivedLog::kType : ExtensionsLog::kType)) run.Graceful();
    };
    Execute(r);
    EXPECT_FALSE(r.timedOut) << r.Trace() << server.Log();
    EXPECT_EQ(r.events->All<AuthCompletedLog>().size(), 1u) << r.Trace() << server.Log();
    const std::string id = "id-127.0.0.1:" + std::to_string(server.Port());
    if (ok) {
      // The whole list is compared, so a repeated request fails here just as a missing one does.
      EXPECT_EQ(server.Seen(), std::vector<std::string>{"request client-session-id " + id + " 15000"});
      ASSERT_EQ(r.events->All<SessionIdRequestSentLog>().size(), 1u);
      EXPECT_EQ(N(r.events->All<SessionIdRequestSentLog>()[0]->m_sessionId.AsSeq()), id);
      ASSERT_EQ(r.events->All<SessionIdReponseReceivedLog>().size(), 1u);
      EXPECT_TRUE(r.events->All<SessionIdReponseReceivedLog>()[0]->m_accepted);
      EXPECT_EQ(r.events->All<SessionIdReponseReceivedLog>()[0]->m_replyCode, 1);
      EXPECT_EQ(ids->m_results, std::vector<bool>{true});
    } else {
      EXPECT_TRUE(server.Seen().empty());
      // Zero calls show that the decision falls before an identifier is made, not merely before it
      // is sent.
      EXPECT_EQ(ids->m_made, 0);
      EXPECT_TRUE(r.events->All<SessionIdRequestSentLog>().empty());
    }
  }
}

TEST(ParamikoClientSession, AnotherHostKeyInAReExchangeIsCutOff) {
  ParamikoServer server("swap", kScript);
  if (!server.Up()) KRO_PEER_MISSING("paramiko server did not start: " + server.Log());
  ClientRun r = PasswordLogin(server);
  // No onEvent is set, so nothing on this side asks for the end: the run has to finish through the
  // refused key alone, or timedOut tells.
  Execute(r);
  EXPECT_FALSE(r.timedOut) << r.Trace() << server.Log();
  EXPECT_EQ(r.events->All<AuthCompletedLog>().size(), 1u) << r.Trace();
  // One key accepted, never the second; the connection ends with a local
  // disconnect and no disconnect event of the session's own.
  EXPECT_EQ(r.events->All<HkKeyReceivedLog>().size(), 1u) << r.Trace();
  EXPECT_EQ(r.events->All<KexDoneLog>().size(), 1u) << r.Trace();
  // rfind with position 0 is a test of the beginning: "7/..." gives 0, while "17/..." gives npos.
  EXPECT_EQ(r.error.rfind("7/", 0), 0u) << r.Trace();
  EXPECT_TRUE(r.events->All<DisconnectedLog>().empty());
  // The server has to have logged this as well, so a connection that broke off earlier for another
  // reason does not pass.
  EXPECT_NE(server.Log().find("seen swapped"), std::string::npos) << server.Log();
}
