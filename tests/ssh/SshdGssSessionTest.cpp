// The GSS key exchange against Debian's OpenSSH sshd (GSSAPIKeyExchange) in
// a Kerberos realm of the test's own: gss-group14-sha256, gss-group16-sha512
// and gss-gex-sha1 complete under strict key exchange and sshd accepts our
// encrypted request for "ssh-userauth". sshd sends no host key in a GSS
// exchange: the context alone authenticates it, and H holds an empty K_S.
// (An sshd without host keys offers only the gss-* names and "null", but
// leaves "kex-strict-s-v00@openssh.com" out of its KEXINIT while it still
// turns strict key exchange on for a client that sends the client's marker:
// it resets its sequence numbers at NEWKEYS and the client, rightly, does
// not, so the first encrypted packet fails its integrity check, for
// OpenSSH's client as well. The "null" host key is exchanged with a paramiko
// server without host keys, ParamikoGssKexTest, and with the in-process
// acceptor of the handler's own tests.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/transport/StrellSshKexSspiClient.h"
#include "tests/ssh/Krb5Realm.h"
#include "tests/ssh/SshdKexSession.h"

using namespace sshdkex;

namespace {

krb5realm::Realm g_realm;
bool g_ready = false;

MakeFactory GssFactory(const std::string& kex) {
  return [kex](RefPtr<QtOutPort<QtSshHostKey>> reply) {
    return RefPtr<SshKexHandlerFactory>(new Factory_StrellSshKexSspiClient(
        false, RefPtr<QtOutPort<QtSspiResult>>(), Wide(kex).AsSeq(), GexParams(), Text("host/localhost@KRO.TEST"),
        reply, RefPtr<QtOutPort<QtSshKexGssError>>()));
  };
}

class SshdGssSession : public testing::Test {
 protected:
  static void SetUpTestSuite() { g_ready = g_realm.Start(); }
  static void TearDownTestSuite() { g_realm.Stop(); }
  void SetUp() override {
    if (!g_ready) KRO_PEER_MISSING(g_realm.Why());
  }
  // sshd takes the service key from the realm's keytab (KRB5_KTNAME).
  static constexpr const char* kGssConfig =
      "GSSAPIAuthentication yes\nGSSAPIKeyExchange yes\nGSSAPIStrictAcceptorCheck no\n";
};

}  // namespace

TEST_F(SshdGssSession, EachGssNameReachesServiceAccept) {
  sshdpeer::Sshd sshd;
  if (!sshd.Start(kGssConfig)) KRO_PEER_MISSING(sshd.Why());
  const std::vector<SessionSetup> cases = {
      {"gss-group14-sha256-toWM5Slw5Ew8Mqkay+al2g==", "ssh-ed25519", "aes128-gcm@openssh.com", "hmac-sha2-256", ""},
      {"gss-group16-sha512-toWM5Slw5Ew8Mqkay+al2g==", "rsa-sha2-512", "chacha20-poly1305@openssh.com",
       "hmac-sha2-256", ""},
      {"gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==", "ecdsa-sha2-nistp256", "aes256-ctr", "hmac-sha2-256-etm@openssh.com",
       ""},
  };
  for (SessionSetup s : cases) {
    SCOPED_TRACE(s.kex + " " + s.hostKeyAlg);
    s.factory = GssFactory(s.kex);
    const Outcome o = RunSession(sshd, s);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.accepted) << o.error << "\n" << sshd.Log();
    EXPECT_TRUE(o.strict);
    EXPECT_EQ(o.kex, s.kex);
    EXPECT_EQ(o.hostKey, s.hostKeyAlg);
    EXPECT_TRUE(o.trust.empty());
  }
  // Without a ticket the exchange cannot start.
  const std::string cache = std::getenv("KRB5CCNAME");
  setenv("KRB5CCNAME", ("FILE:" + g_realm.Dir() + "/no-such-cache").c_str(), 1);
  SessionSetup s{"gss-group14-sha256-toWM5Slw5Ew8Mqkay+al2g==", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256", ""};
  s.factory = GssFactory(s.kex);
  const Outcome o = RunSession(sshd, s);
  setenv("KRB5CCNAME", cache.c_str(), 1);
  EXPECT_FALSE(o.accepted);
  EXPECT_EQ(o.error, "2/2148074254 StrellSshKexSspi: AcquireCredentialsHandle() failed");
}
