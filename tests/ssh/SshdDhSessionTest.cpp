// Our transport with the Diffie-Hellman key exchanges against a real
// OpenSSH sshd on 127.0.0.1: each fixed group and the group exchange
// complete under strict key exchange (group1-sha1 and group14-sha1 once
// sshd enables them) and sshd accepts our encrypted request for
// "ssh-userauth"; a group exchange whose requested range sshd's groups
// cannot meet ends as sshd's refusal, not with a group out of range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/transport/StrellSshKexDhClient.h"
#include "tests/ssh/SshdKexSession.h"

using namespace sshdkex;

namespace {

MakeFactory DhFactory(const std::string& kex, GexParams gex = GexParams()) {
  return [kex, gex](RefPtr<QtOutPort<QtSshHostKey>> reply) {
    return RefPtr<SshKexHandlerFactory>(new Factory_StrellSshKexDhClient(Wide(kex).AsSeq(), gex, reply));
  };
}

}  // namespace

TEST(SshdDhSession, EachGroupReachesServiceAccept) {
  sshdpeer::Sshd sshd;
  if (!sshd.Start("KexAlgorithms +diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,"
                  "diffie-hellman-group-exchange-sha1\n"))
    KRO_PEER_MISSING(sshd.Why());
  const std::vector<SessionSetup> cases = {
      {"diffie-hellman-group14-sha256", "ssh-ed25519", "aes128-gcm@openssh.com", "hmac-sha2-256", "ed25519", nullptr},
      {"diffie-hellman-group16-sha512", "rsa-sha2-512", "chacha20-poly1305@openssh.com", "hmac-sha2-256", "rsa",
       nullptr},
      {"diffie-hellman-group-exchange-sha256", "ecdsa-sha2-nistp256", "aes256-ctr", "hmac-sha2-256-etm@openssh.com",
       "ecdsa", nullptr},
      {"diffie-hellman-group-exchange-sha1", "ssh-ed25519", "aes128-ctr", "hmac-sha2-512", "ed25519", nullptr},
      {"diffie-hellman-group14-sha1", "rsa-sha2-256", "aes256-gcm@openssh.com", "hmac-sha2-256", "rsa", nullptr},
      {"diffie-hellman-group1-sha1", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256", "ed25519", nullptr},
  };
  for (SessionSetup s : cases) {
    SCOPED_TRACE(s.kex);
    s.factory = DhFactory(s.kex);
    const Outcome o = RunSession(sshd, s);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.accepted) << o.error << "\n" << sshd.Log();
    EXPECT_TRUE(o.strict);
    EXPECT_EQ(o.trust, std::vector<bool>{false});
    EXPECT_EQ(o.kex, s.kex);
    EXPECT_EQ(o.hostKey, s.hostKeyAlg);
  }
}

TEST(SshdDhSession, GroupExchangeSizesAndDisabledGroups) {
  sshdpeer::Sshd sshd;
  // sshd's defaults leave out group1-sha1, group14-sha1 and
  // group-exchange-sha1.
  if (!sshd.Start()) KRO_PEER_MISSING(sshd.Why());
  SessionSetup s{"diffie-hellman-group-exchange-sha256", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256", "ed25519",
                 nullptr};
  // sshd's groups go to 8192 bits: asking for 6144-8192 gets one of them.
  s.factory = DhFactory(s.kex, GexParams{6144, 8192, 8192});
  Outcome o = RunSession(sshd, s);
  EXPECT_TRUE(o.accepted) << o.error << "\n" << sshd.Log();

  SessionSetup off{"diffie-hellman-group1-sha1", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256", "ed25519", nullptr};
  off.factory = DhFactory(off.kex);
  o = RunSession(sshd, off);
  EXPECT_FALSE(o.accepted);
  EXPECT_NE(o.error, "");
}

// A paramiko server whose group exchange answers with a 1024-bit group
// whatever was asked: refused with the group-size text before e is sent.
TEST(SshdDhSession, ParamikoGroupOutOfRangeRefused) {
  char dir[] = "/tmp/kro-pmk-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const char* py = std::getenv("KRO_PARAMIKO_PYTHON");
  const std::string cmd = std::string(py ? py : "/usr/bin/python3") + " " KRO_SOURCE_DIR
                          "/tests/ssh/paramiko_kex_server.py small-group " + dir + " 2>" + dir + "/server.log";
  FILE* server = popen(cmd.c_str(), "r");
  ASSERT_NE(server, nullptr);
  char line[32] = {0};
  const bool started = fgets(line, sizeof line, server) != nullptr;
  if (!started) {
    pclose(server);
    KRO_PEER_MISSING("paramiko server: " + sshdpeer::ReadFile(std::string(dir) + "/server.log"));
  }
  SessionSetup s{"diffie-hellman-group-exchange-sha256", "rsa-sha2-256", "aes128-ctr", "hmac-sha2-256", "", nullptr};
  s.requireStrict = false;  // paramiko has no strict key exchange
  s.factory = [](RefPtr<QtOutPort<QtSshHostKey>> reply) {
    return RefPtr<SshKexHandlerFactory>(
        new Factory_StrellSshKexDhClient(u"diffie-hellman-group-exchange-sha256", GexParams(), reply));
  };
  const Outcome o = RunSession(std::atoi(line), sshdpeer::PublicKeyBlob(std::string(dir) + "/host_rsa.pub"), s);
  pclose(server);
  EXPECT_FALSE(o.accepted);
  EXPECT_TRUE(o.trust.empty());
  EXPECT_EQ(o.error,
            "7/2 StrellSshKexDhClient: a Diffie-Hellman group between 2047 and 4096 bits was requested, but the server "
            "sent a group of 1024 bits")
      << sshdpeer::ReadFile(std::string(dir) + "/server.log");
  std::system(("rm -rf " + std::string(dir)).c_str());
}
