// Obfuscation against a real OpenSSH sshd on 127.0.0.1 (test-made host key):
// through a relay written from the obfuscation's definition
// (tests/ssh/obfs_exchange.py) sshd's version line and KEXINIT come through;
// sshd answering in plain is detected; a wrong keyword never yields a
// version line. The encoder makes the client's first bytes, the decoder
// reads what came back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzz/SshCodecSupport.h"
#include "ssh/messages/QtSshVersionVerified.h"
#include "ssh/transport/StrellSshPacketDecoder.h"
#include "ssh/transport/StrellSshPacketEncoder.h"
#include "tests/net/PeerMissing.h"

using namespace sshtest;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// sshd on a free port, for the whole suite; ended by its process id.
class Sshd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = Capture("mktemp -d");
    while (!dir.empty() && dir.back() == '\n') dir.pop_back();
    const std::string script =
        "set -e; d=" + dir + "; chmod 700 $d; ssh-keygen -q -t ed25519 -N '' -f $d/host_key; "
        "port=$(python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'); "
        "printf 'ListenAddress 127.0.0.1\\nPort %s\\nHostKey %s/host_key\\nPidFile %s/sshd.pid\\nUsePAM no\\n"
        "PasswordAuthentication no\\nKbdInteractiveAuthentication no\\n' $port $d $d > $d/sshd_config; "
        "$(command -v sshd || echo /usr/sbin/sshd) -D -e -f $d/sshd_config > $d/sshd.log 2>&1 & echo $! > $d/pid; "
        "for i in $(seq 50); do grep -q 'Server listening' $d/sshd.log && break; sleep 0.1; done; "
        "grep -q 'Server listening' $d/sshd.log && echo $port";
    const std::string out = Capture("sh -c \"" + Escape(script) + "\"");
    port = std::atoi(out.c_str());
  }
  static void TearDownTestSuite() {
    const std::string pid = ReadAll(dir + "/pid");
    if (!pid.empty()) std::system(("kill " + pid).c_str());
    std::system(("rm -rf " + dir).c_str());
  }
  void SetUp() override {
    if (port > 0) return;
    KRO_PEER_MISSING("sshd cannot run here: " << ReadAll(dir + "/sshd.log"));
  }

  static std::string Escape(const std::string& s) {
    std::string o;
    for (char c : s) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') o += '\\';
      o += c;
    }
    return o;
  }

  static std::string dir;
  static int port;
};
std::string Sshd::dir;
int Sshd::port = 0;

RefPtr<QtSshObfuscation> Obfuscation(const std::string& keyword) {
  RefPtr<QtCrypt> k(new QtCrypt);
  k->SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(keyword.data()), keyword.size()),
                     u"test");
  return RefPtr<QtSshObfuscation>(new QtSshObfuscation(RefPtrConst<QtCrypt>(k.Get())));
}

// The encoder's first bytes (handshake and version line) and its seed.
void FirstBytes(const std::string& keyword, std::string& bytes, RefPtr<QtSshObfsSeed>& seed) {
  auto* e = new StrellSshPacketEncoder(1);
  RunRig(e, [&](SshRig& r) {
    r.Feed(e->m_inObfuscation, Obfuscation(keyword));
    r.Feed(e->m_inLocalVersion, Str("SSH-2.0-kro_obfs_test"));
    for (int got = 0; got < 3;) {
      Out o = r.Next();
      if (auto* b = o.As<QtBytes>()) bytes += TextOf(b), ++got;
      if (auto* s = o.As<QtSshObfsSeed>()) seed = RefPtr<QtSshObfsSeed>(s), ++got;
    }
    r.Unfeed(e->m_inTransportPackets);
    r.Unfeed(e->m_inOptions);
  });
}

// What the decoder makes of the server's bytes: "version ..." and the
// message numbers of the packets, or its error text.
std::vector<std::string> Decode(const std::string& keyword, const RefPtr<QtSshObfsSeed>& seed,
                                const std::string& bytes) {
  std::vector<std::string> got;
  auto* d = new StrellSshPacketDecoder(1);
  RunRig(d, [&](SshRig& r) {
    r.Feed(d->m_inObfuscation, Obfuscation(keyword));
    r.Feed(d->m_inObfsSeed, seed);
    r.Feed(d->m_inOptions, Options());
    r.Feed(d->m_inBytes, Bytes(bytes));
    r.Feed(d->m_inEof, new QtEof);
    for (;;) {
      Out o = r.NextExcept({&d->m_outBytesCount});
      if (auto* v = o.As<QtSshVersionVerify>()) {
        r.Reply(v->m_outVersionVerified, RefPtr<Quantum>(new QtSshVersionVerified));
      } else if (auto* s = o.As<QtStr>()) {
        got.push_back("version " + Narrow(s->AsSeq()).substr(0, 15));
      } else if (auto* p = o.As<QtSshInPacket>()) {
        got.push_back("packet " + std::to_string(unsigned(p->m_type)));
      } else if (o.As<QtEof>()) {
        got.push_back("eof");
        break;
      } else if (o.As<QtError>()) {
        got.push_back("error " + ErrorText(o));
        break;
      }
    }
  });
  return got;
}

// The relay's files are named after this process: ctest runs the tests of
// this file side by side, each in a process of its own.
std::string Exchange(const std::string& how, const std::string& bytes) {
  const std::string in = std::string(::testing::TempDir()) + "kro_obfs_in." + std::to_string(getpid());
  const std::string out = std::string(::testing::TempDir()) + "kro_obfs_out." + std::to_string(getpid());
  std::ofstream(in, std::ios::binary) << bytes;
  const std::string cmd = "python3 " KRO_SOURCE_DIR "/tests/ssh/obfs_exchange.py " + how + " " + in + " " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string reply = ReadAll(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return reply;
}

TEST_F(Sshd, ObfuscatedThroughARelay) {
  std::string bytes;
  RefPtr<QtSshObfsSeed> seed;
  FirstBytes("sesame", bytes, seed);
  ASSERT_TRUE(seed);
  const std::string reply = Exchange("relay " + Hex("sesame") + " " + std::to_string(port), bytes);
  EXPECT_EQ(Decode("sesame", seed, reply), (std::vector<std::string>{"version SSH-2.0-OpenSSH", "packet 20", "eof"}));
}

TEST_F(Sshd, PlainServerIsDetected) {
  std::string bytes;
  RefPtr<QtSshObfsSeed> seed;
  FirstBytes("sesame", bytes, seed);
  const std::string reply = Exchange("direct " + std::to_string(port), bytes);
  EXPECT_EQ(Decode("sesame", seed, reply),
            std::vector<std::string>{
                "error StrellSshPacketDecoder: SSH protocol obfuscation is not enabled on the server. Please disable "
                "obfuscation to connect to this server on this port."});
}

TEST_F(Sshd, WrongKeywordYieldsNoVersionLine) {
  std::string bytes;
  RefPtr<QtSshObfsSeed> seed;
  FirstBytes("wrong keyword", bytes, seed);
  const std::string reply = Exchange("relay " + Hex("sesame") + " " + std::to_string(port), bytes);
  const std::vector<std::string> got = Decode("wrong keyword", seed, reply);
  ASSERT_EQ(got.size(), 1u);
  // The relay cannot read the handshake and closes: the stream ends before
  // any version line (or, with more bytes, at the line limit).
  EXPECT_TRUE(got[0] == "eof" || got[0].find("exceeds maximum length") != std::string::npos) << got[0];
}

}  // namespace
