// Our transport with the ECDH key exchange against a real OpenSSH sshd on
// 127.0.0.1: for each ECDH name and host-key algorithm and a table of
// ciphers (AEAD, CTR with encrypt-then-MAC, CBC) the exchange completes
// under strict key exchange, the host key is the one the test made and
// pinned, and sshd accepts our encrypted request for "ssh-userauth".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ssh/SshdKexSession.h"

using namespace sshdkex;

class SshdEcdhSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_sshd.Start("Ciphers +aes128-cbc,aes256-cbc\n")) KRO_PEER_MISSING(m_sshd.Why());
  }
  sshdpeer::Sshd m_sshd;
};

TEST_F(SshdEcdhSession, EachCurveHostKeyAndCipherReachesServiceAccept) {
  const std::vector<SessionSetup> cases = {
      {"curve25519-sha256", "ssh-ed25519", "chacha20-poly1305@openssh.com", "hmac-sha2-256", "ed25519"},
      {"curve25519-sha256@libssh.org", "rsa-sha2-512", "aes256-gcm@openssh.com", "hmac-sha2-256", "rsa"},
      {"ecdh-sha2-nistp256", "ecdsa-sha2-nistp256", "aes128-ctr", "hmac-sha2-256-etm@openssh.com", "ecdsa"},
      {"ecdh-sha2-nistp384", "rsa-sha2-256", "aes256-ctr", "hmac-sha2-512-etm@openssh.com", "rsa"},
      {"ecdh-sha2-nistp521", "ssh-ed25519", "aes128-cbc", "hmac-sha2-256", "ed25519"},
      {"ecdh-sha2-nistp256", "ssh-ed25519", "aes256-cbc", "hmac-sha2-512-etm@openssh.com", "ed25519"},
  };
  for (const SessionSetup& s : cases) {
    SCOPED_TRACE(s.kex + " " + s.hostKeyAlg + " " + s.cipher + " " + s.mac);
    const Outcome o = RunSession(m_sshd, s);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.accepted) << o.error << "\n" << m_sshd.Log();
    EXPECT_TRUE(o.strict);
    EXPECT_EQ(o.trust, std::vector<bool>{false});
    EXPECT_EQ(o.kex, s.kex);
    EXPECT_EQ(o.hostKey, s.hostKeyAlg);
    EXPECT_EQ(o.cipherIn, s.cipher);
    EXPECT_EQ(o.cipherOut, s.cipher);
    const bool aead = s.cipher.find('@') != std::string::npos;
    EXPECT_EQ(o.macIn, aead ? std::string() : s.mac);
  }
  // The host key of another type than pinned: refused before any service.
  SessionSetup wrong{"curve25519-sha256", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256", "ecdsa"};
  const Outcome o = RunSession(m_sshd, wrong);
  EXPECT_FALSE(o.accepted);
  EXPECT_EQ(o.error, "7/9 Session: host key differs from the pinned key");
}
