// The transport against a real OpenSSH sshd on 127.0.0.1 (keys and
// configuration made here): for the same algorithm lists it negotiates what
// OpenSSH's own client reports with -vv, and a connection without a common
// cipher ends with our DISCONNECT, which sshd logs with reason 3 and our
// text. The bytes pass through our packet decoder and encoder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ssh/messages/QtSshVersionVerified.h"
#include "ssh/transport/StrellSshDisconnect.h"
#include "ssh/transport/StrellSshPacketDecoder.h"
#include "ssh/transport/StrellSshPacketEncoder.h"
#include "tests/ssh/SshdPeer.h"
#include "tests/ssh/TransportHarness.h"
#include "tests/net/PeerMissing.h"

using namespace transporttest;

namespace {

using sshdpeer::Connection;
using sshdpeer::ReadFile;
using sshdpeer::Sshd;

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct Lists {
  std::string kex, hostKey, ciphers, macs;
};

// What OpenSSH's client negotiates with the same lists, from its -vv lines.
std::map<std::string, std::string> OpenSshChoice(int port, const Lists& l) {
  const std::string out =
      Run("timeout 20 ssh -vv -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no "
          "-o UserKnownHostsFile=/dev/null -o Compression=no -o KexAlgorithms=" +
          l.kex + " -o HostKeyAlgorithms=" + l.hostKey + " -o Ciphers=" + l.ciphers + " -o MACs=" + l.macs + " -p " +
          std::to_string(port) + " nobody@127.0.0.1 true 2>&1");
  std::map<std::string, std::string> r;
  std::istringstream in(out);
  std::string line;
  auto after = [](const std::string& s, const std::string& key) {
    const size_t at = s.find(key);
    if (at == std::string::npos) return std::string();
    std::string rest = s.substr(at + key.size());
    return rest.substr(0, rest.find(' '));
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("kex: algorithm: ") != std::string::npos) r["kex"] = after(line, "kex: algorithm: ");
    if (line.find("kex: host key algorithm: ") != std::string::npos)
      r["hostKey"] = after(line, "kex: host key algorithm: ");
    for (const char* dir : {"server->client", "client->server"}) {
      if (line.find(std::string("kex: ") + dir + " cipher: ") == std::string::npos) continue;
      const std::string side = std::string(dir) == "server->client" ? "In" : "Out";
      r["cipher" + side] = after(line, "cipher: ");
      std::string mac = after(line, "MAC: ");
      r["mac" + side] = mac == "<implicit>" ? "" : mac;
    }
  }
  if (r.empty()) r["output"] = out;
  return r;
}

// Adds a packet decoder and encoder between the transport and the
// harness's byte ports, linked as the session links them.
void AddCodec(Harness& h, StrellSshTransport& t, StrellLinks& l) {
  StrellSshPacketDecoder* d = new StrellSshPacketDecoder(1);
  StrellSshPacketEncoder* e = new StrellSshPacketEncoder(1);
  StrellLinks dl;
  dl.Add(&h.bytesIn, &d->m_inBytes);
  dl.Add(&d->m_outVersionVerify, &h.versionVerify);
  dl.Add(&d->GetErrorOutPort(), &h.codecErr);
  h.Ctl().AddComponent(OwnPtr<StrellComponent>(d), SeqPtr<WCHAR>(u"decoder"), dl, ComponentRole::Dependent);
  StrellLinks el;
  el.Add(&e->m_outBytes, &h.bytesOut);
  el.Add(&e->GetErrorOutPort(), &h.codecErr);
  h.Ctl().AddComponent(OwnPtr<StrellComponent>(e), SeqPtr<WCHAR>(u"encoder"), el, ComponentRole::Dependent);
  // The transport's failure becomes our DISCONNECT, as in a session.
  StrellSshDisconnect* x = new StrellSshDisconnect;
  StrellLinks xl;
  xl.Add(&x->m_outPacket, &e->m_inTransportPackets);
  xl.Add(&x->GetErrorOutPort(), &h.err);
  h.Ctl().AddComponent(OwnPtr<StrellComponent>(x), SeqPtr<WCHAR>(u"disconnect"), xl, ComponentRole::Dependent);
  l.Add(&t.GetErrorOutPort(), &x->m_inError);
  l.Add(&d->m_outPeerVersion, &t.m_inRemoteVersion);
  l.Add(&d->m_outPeerVersion, &e->m_inPeerVersion);
  l.Add(&d->m_outTransportPackets, &t.m_inTransportPacket);
  l.Add(&d->m_outUserAuthPackets, &t.m_inUserAuthPacket);
  l.Add(&d->m_outConnectionPackets, &t.m_inConnectionPacket);
  l.Add(&d->m_outEof, &t.m_inEof);
  l.Add(&t.m_outObfuscation, &d->m_inObfuscation);
  l.Add(&t.m_outObfuscation, &e->m_inObfuscation);
  l.Add(&t.m_outLocalVersion, &e->m_inLocalVersion);
  l.Add(&t.m_outPacket, &e->m_inTransportPackets);
  l.Add(&t.m_outKexStart, &d->m_inKexStart);
  l.Add(&t.m_outKeyMaterialIn, &d->m_inKeyMaterial);
  l.Add(&t.m_outKeyMaterialOut, &e->m_inKeyMaterial);
  l.Add(&t.m_outExtInfo, &d->m_inExtInfo);
  l.Add(&t.m_outExtInfo, &e->m_inExtInfo);
  l.Add(&t.m_outNewCompressStateIn, &d->m_inNewCompressState);
  l.Add(&t.m_outNewCompressStateOut, &e->m_inNewCompressState);
}

// The packets of a stream sent before any keys, without KEXINIT packets.
std::string WithoutKexInit(const std::string& stream) {
  std::string out;
  size_t at = 0;
  while (at + 6 <= stream.size()) {
    const uint32_t n = (uint32_t(uint8_t(stream[at])) << 24) | (uint32_t(uint8_t(stream[at + 1])) << 16) |
                       (uint32_t(uint8_t(stream[at + 2])) << 8) | uint32_t(uint8_t(stream[at + 3]));
    if (at + 4 + n > stream.size()) break;
    if (uint8_t(stream[at + 5]) != 20) out += stream.substr(at, 4 + n);
    at += 4 + n;
  }
  return out;
}

std::string TakeBytes(Harness& h) {
  std::string out;
  for (const RefPtr<QtBytes>& b : h.All(h.bytesOut)) out += AsString(b);
  return out;
}

// Our transport with the same lists, between our packet decoder and encoder
// on a TCP connection to sshd; the test key-exchange factory is where it
// stops: the negotiated names are read when the handler is made.
std::map<std::string, std::string> OurChoice(int port, const Lists& l, std::string& error) {
  std::map<std::string, std::string> r;
  RunScript([&](Harness& h) {
    TransportSetup setup;
    setup.kexNames = l.kex;
    setup.hostKeyAlgs = l.hostKey;
    h.Start(setup, AddCodec);
    Connection c(port);
    if (!c.Ok()) {
      error = "connect failed";
      return;
    }
    h.Put(h.algs, RefPtr<QtSshAlgs>(new QtSshAlgs(Text(l.ciphers), Text(l.macs), Text("none"))));
    h.Put(h.localVersion, RefPtr<QtStr>(new QtStr(Wide("SSH-2.0-1.0 StrellSsh: negotiation test").AsSeq())));
    h.Settle();
    // Our version line goes out at once; our KEXINIT is held back until the
    // server's has been read: without a common algorithm our DISCONNECT is
    // then the first packet sshd gets, before it could give up on our
    // KEXINIT itself.
    c.Send(TakeBytes(h));
    std::string held;
    for (int i = 0; i < 100 && h.kex.created.empty() && error.empty(); ++i) {
      const std::string got = c.ReadSome(100);
      if (!got.empty()) h.Put(h.bytesIn, RefPtr<QtBytes>(const_cast<QtBytes*>(Bytes(got).Get())));
      h.Settle();
      for (const RefPtr<QtSshVersionVerify>& v : h.All(h.versionVerify)) {
        StrellComponent::AutoOutPort<QtSshVersionVerified> ok(&h);
        h.Ctl().LinkOutPort(&ok, v->m_outVersionVerified.Get());
        h.Put(ok, RefPtr<QtSshVersionVerified>(new QtSshVersionVerified));
        h.Settle();
      }
      held += TakeBytes(h);
      error = h.Error();
      for (const RefPtr<QtError>& e : h.All(h.codecErr)) error = "codec: " + Narrow(RefPtrConst<QtStr>(e->m_desc));
    }
    if (error.empty() && !h.kex.created.empty()) {
      c.Send(held);
      const StrellSshTransport& t = *h.m_transport;
      r["kex"] = Narrow(t.m_negKexAlg);
      r["hostKey"] = Narrow(t.m_negHostKeyAlg);
      r["cipherIn"] = Narrow(t.m_negCipherAlgIn);
      r["cipherOut"] = Narrow(t.m_negCipherAlgOut);
      r["macIn"] = Narrow(t.m_negMacAlgIn);
      r["macOut"] = Narrow(t.m_negMacAlgOut);
    } else if (error.compare(0, 2, "7/") == 0) {
      // The disconnect part has sent our DISCONNECT through the encoder;
      // it goes out without the KEXINIT held back before it.
      h.Settle();
      held += TakeBytes(h);
      c.Send(WithoutKexInit(held));
      c.ReadSome(5000);  // sshd closes the connection
    } else if (error.empty()) {
      error = "no negotiation";
    }
  });
  return r;
}

std::string Show(const std::map<std::string, std::string>& m) {
  std::string s;
  for (const auto& [k, v] : m) s += k + "=" + v + " ";
  return s;
}

}  // namespace

TEST(SshdNegotiation, SameChoicesAsOpenSshAndDisconnectWithoutACommonCipher) {
  Sshd sshd;
  if (!sshd.Start()) KRO_PEER_MISSING(sshd.Why());
  const std::vector<Lists> cases = {
      {"curve25519-sha256", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256"},
      {"ecdh-sha2-nistp256,curve25519-sha256", "ecdsa-sha2-nistp256,ssh-ed25519", "aes256-gcm@openssh.com,aes128-ctr",
       "hmac-sha2-512"},
      {"curve25519-sha256@libssh.org", "rsa-sha2-512,rsa-sha2-256", "chacha20-poly1305@openssh.com",
       "hmac-sha2-256-etm@openssh.com"},
      {"diffie-hellman-group14-sha256,ecdh-sha2-nistp384", "rsa-sha2-256", "aes192-ctr,aes128-ctr",
       "hmac-sha1,hmac-sha2-512-etm@openssh.com"},
  };
  for (const Lists& l : cases) {
    SCOPED_TRACE(l.kex + " " + l.hostKey + " " + l.ciphers + " " + l.macs);
    std::string error;
    const std::map<std::string, std::string> ours = OurChoice(sshd.Port(), l, error);
    EXPECT_EQ(error, "");
    const std::map<std::string, std::string> theirs = OpenSshChoice(sshd.Port(), l);
    EXPECT_EQ(ours.size(), 6u);
    EXPECT_EQ(Show(ours), Show(theirs));
  }

  // No common cipher: sshd receives our DISCONNECT with reason 3.
  std::string error;
  OurChoice(sshd.Port(), {"curve25519-sha256", "ssh-ed25519", "aes128-cbc", "hmac-sha2-256"}, error);
  EXPECT_EQ(error.substr(0, 67), "7/3 StrellSshTransport: no mutually supported inbound encryption al");
  std::string log;
  for (int i = 0; i < 50; ++i) {
    log = sshd.Log();
    if (log.find(":3: StrellSshTransport: no mutually supported") != std::string::npos) break;
    usleep(100000);
  }
  EXPECT_NE(log.find(":3: StrellSshTransport: no mutually supported inbound encryption algorithm. Local list: "
                     "aes128-cbc. Remote list: "),
            std::string::npos)
      << log;
}
