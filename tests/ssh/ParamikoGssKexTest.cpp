// The GSS key exchange against a scripted paramiko server without host keys
// (tests/ssh/paramiko_gss_server.py) in a Kerberos realm of the test's own:
// the server offers only the host-key algorithm "null", so the Kerberos
// context alone authenticates it. With the MIC as paramiko sends it, each
// exchange paramiko serves completes on "null" and "gssapi-keyex" logs in
// with the exchange's context (the server names the ticket's principal);
// with one bit of the MIC flipped the client ends the session in the
// exchange and says why to the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/connection/SshSspi.h"
#include "ssh/transport/StrellSshKexSspiClient.h"
#include "tests/net/PosixPeer.h"
#include "tests/ssh/Krb5Realm.h"
#include "tests/ssh/ParamikoServer.h"
#include "tests/ssh/SshClientLogin.h"

using namespace logintest;
using namespace SshClient;

namespace {

krb5realm::Realm g_realm;
bool g_ready = false;

// The script, run with its mode and the one key-exchange name it serves.
class GssServer : public paramikopeer::ParamikoServer {
 public:
  GssServer(const std::string& mode, const std::string& kex) {
    if (MakeDir({})) Launch(KRO_SOURCE_DIR "/tests/ssh/paramiko_gss_server.py", {mode, kex});
  }
};

// How long the script may take to end once the login is over: a backstop
// for a hang, above the script's own minute for the session's end.
constexpr int kScriptBackstop = 120;

struct GssRun {
  bool up = false;
  bool ended = false;  // the script ended within the backstop
  LoginOutcome outcome;
  std::string negotiatedHostKey;
  std::vector<std::string> seen;
  std::string log;
};

class ParamikoGssKex : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_ready = g_realm.Start();
    SetSecurityPackageFlagsForTest(0);
  }
  static void TearDownTestSuite() { g_realm.Stop(); }
  void SetUp() override {
    if (!g_ready) KRO_PEER_MISSING(g_realm.Why());
  }

  // A "gssapi-keyex" login over the exchange `kex` to the server in `mode`.
  GssRun LogIn(const std::string& mode, const std::string& kex) {
    GssRun r;
    std::string hostKey;
    {
      GssServer server(mode, kex);
      if (!server.Up()) {
        r.log = "the script did not start: " + server.Log();
        return r;
      }
      r.up = true;
      RefPtr<Settings> s = LoginSettings("kro", {RefPtr<Auth>(new NoneAuth), RefPtr<Auth>(new GkexAuth)});
      s->m_servicePrincipalName = RefPtr<QtStr>(new QtStr(u"host/localhost"));
      LoginSetup setup;
      setup.kexFactory = [kex](RefPtr<QtOutPort<QtSshHostKey>> reply, RefPtr<QtOutPort<QtSspiResult>> sspi) {
        return RefPtr<SshKexHandlerFactory>(new Factory_StrellSshKexSspiClient(
            false, sspi, W(kex).AsSeq(), GexParams(), RefPtrConst<QtStr>(new QtStr(u"host/localhost@KRO.TEST")),
            reply, RefPtr<QtOutPort<QtSshKexGssError>>()));
      };
      setup.port = server.Port();
      setup.settings = s;
      setup.timeoutMs = 20000;
      setup.afterLogin = [&hostKey](LoginSession& session) { hostKey = N(session.Transport()->m_negHostKeyAlg->AsSeq()); };
      r.outcome = RunLogin(setup);
      // The script's log is whole once it has ended; it gives the session
      // itself a minute to end.
      r.ended = server.WaitEnd(kScriptBackstop);
      r.seen = server.Seen();
      r.log = server.Log();
    }
    r.negotiatedHostKey = hostKey;
    return r;
  }
};

bool Has(const std::vector<std::string>& seen, const std::string& line) {
  for (const std::string& s : seen)
    if (s == line) return true;
  return false;
}

}  // namespace

TEST_F(ParamikoGssKex, NullHostKeyThenGssapiKeyex) {
  for (const char* kex : {"gss-group14-sha1-toWM5Slw5Ew8Mqkay+al2g==", "gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==",
                          "gss-group1-sha1-toWM5Slw5Ew8Mqkay+al2g=="}) {
    SCOPED_TRACE(kex);
    const GssRun r = LogIn("good", kex);
    if (!r.up) KRO_PEER_MISSING(r.log);
    EXPECT_TRUE(r.ended) << r.log;
    EXPECT_TRUE(Has(r.seen, "end")) << r.log;
    EXPECT_TRUE(r.outcome.success) << r.outcome.Trace() << "\n" << r.log;
    EXPECT_TRUE(Has(r.seen, "kex done null")) << r.log;
    EXPECT_TRUE(Has(r.seen, "gssapi-keyex kro alice@KRO.TEST")) << r.log;
    // The transport records the "null" host key as no host key at all.
    EXPECT_EQ(r.negotiatedHostKey, "");
    const auto done = r.outcome.events->All<AuthCompletedLog>();
    ASSERT_EQ(done.size(), 1u) << r.outcome.Trace();
    ASSERT_EQ(done[0]->m_succeededMethods.size(), 1u);
    EXPECT_EQ(N(done[0]->m_succeededMethods[0]->GetMethodName()), "gssapi-keyex");
  }
}

TEST_F(ParamikoGssKex, BadMicIsRefused) {
  for (const char* kex : {"gss-group14-sha1-toWM5Slw5Ew8Mqkay+al2g==", "gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g=="}) {
    SCOPED_TRACE(kex);
    const GssRun r = LogIn("bad-mic", kex);
    if (!r.up) KRO_PEER_MISSING(r.log);
    EXPECT_TRUE(r.ended) << r.log;
    EXPECT_TRUE(Has(r.seen, "end")) << r.log;
    EXPECT_FALSE(r.outcome.success);
    EXPECT_EQ(r.outcome.error, "7/3 StrellSshKexSspiClient: MIC verification failed") << r.outcome.Trace();
    EXPECT_TRUE(Has(r.seen, "mic flipped")) << r.log;
    EXPECT_FALSE(Has(r.seen, "kex done null")) << r.log;
    EXPECT_TRUE(r.outcome.events->All<AuthCompletedLog>().empty());
    // DISCONNECT with "key exchange failed" and the reason.
    EXPECT_TRUE(Has(r.seen, "Disconnect (code 3): StrellSshKexSspiClient: MIC verification failed")) << r.log;
  }
}
