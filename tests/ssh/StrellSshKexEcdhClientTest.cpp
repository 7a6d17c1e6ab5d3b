// The ECDH key-exchange handler against a server played here with the
// cryptography module: a full exchange for every curve, and the replies it
// must refuse (field bounds, wrong message, a host key without the
// negotiated algorithm, an unusable point, a bad signature).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "ssh/transport/StrellSshKexEcdhClient.h"
#include "tests/ssh/SshTransportTestUtil.h"

using namespace transporttest;

namespace {

// The result is built from the string's own pointer and length, so the string has to stay alive
// and unchanged while the view is in use. Don't pass a temporary that ends before the call using
// the view.
SeqPtr<unsigned char> View(const std::string& s) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
// The length is passed explicitly, so zero bytes inside a key, digest or signature are kept
// instead of ending the string.
std::string FromVect(const datavect<unsigned char>& v) { return std::string(reinterpret_cast<const char*>(v.p_), v.size()); }

// The server's side of one exchange: its ECDH key pair and host key.
struct Server {
  // Both key pairs are generated here, before the client has said anything, so qs and hostKey are
  // ready at once while k, h and sig stay empty until Answer runs. Answer signs with a fixed
  // "ssh-ed25519", so another hostKeyAlg would need a change there too.
  explicit Server(const std::string& kexName, const char* hostKeyAlg = "ssh-ed25519") {
    Xe& xe = Xe::InstanceRef();
    ecdh = xe.CreateEcdh(Wide(kexName).AsSeq());
    datavect<unsigned char> q;
    ecdh->GetPublic(q);
    qs = FromVect(q);
    XeHandle raw = nullptr;
    Xe::CheckResult(xe.XePkPrivGenerate(&raw, Wide(hostKeyAlg).c_str(), 0));
    key = new Xe::PkPriv(xe, raw);
    datavect<unsigned char> blob;
    xe.CreatePkPubFromPriv(key.GetRef())->Store(blob);
    hostKey = FromVect(blob);
  }
  // K, H and the signature over H for the client's Q_C.
  void Answer(const QtSshKexInfo& info, const std::string& hashName, const std::string& qc) {
    datavect<unsigned char> kk;
    basic_ncstring<WCHAR> addInfo;
    // A failed assertion returns from Answer only, not from the test: k, h and sig then stay as
    // they were and the caller goes on to send them.
    ASSERT_TRUE(ecdh->Agree(View(qc), kk, addInfo));
    k = FromVect(kk);
    SshExchangeHashParts parts;
    parts.m_info = &info;
    parts.m_hostKey = View(hostKey);
    parts.m_client = View(qc);
    parts.m_server = View(qs);
    parts.m_k = View(k);
    // The hash is picked by the test case and not read back from the handler, so a handler that
    // hashes with the wrong algorithm ends up with a different H and the comparison with h fails.
    RefPtr<Xe::Hash> hash = Xe::InstanceRef().CreateHashUnkeyed(Wide(hashName).AsSeq());
    datavect<unsigned char> hh;
    ComputeExchangeHash(hash.GetRef(), parts, hh);
    h = FromVect(hh);
    datavect<unsigned char> s;
    key->SignRaw(u"ssh-ed25519", View(h), s);
    sig = FromVect(s);
  }
  RefPtr<Xe::Ecdh> ecdh;
  RefPtr<Xe::PkPriv> key;
  std::string qs, hostKey, k, h, sig;
};

// One row of the exchange table. The defaults describe a Curve25519 exchange with an Ed25519 host
// key that reaches a result, so a row sets only what differs; reply has no default and must be
// filled in.
struct Case {
  const char* name;
  std::string kex = "curve25519-sha256";
  std::string negotiated = "ssh-ed25519";
  // The reply payload, from the server and the client's Q_C.
  std::function<std::string(Server&, const QtSshKexInfo&, const std::string& qc)> reply;
  uint8_t replyType = 31;
  // expected
  bool sessionAsked = true;
  std::string error;  // "class/code text"; empty for a result
};

// Filled by Driver::Run and read by the test after the controller has finished. A step that isn't
// reached leaves its field at the default, which is how the test sees that no host key or result
// came.
struct Outcome {
  std::string qc, hashAlg, error;
  bool asked = false, result = false, groupInfo = false;
  std::string k, h;
  int initType = 0;
};

// Takes the session's place around the handler: it feeds the handler the negotiated parameters and
// the server's reply, approves the host key and records what comes out. It keeps references to the
// case, server and outcome, so all three must outlive it.
class Driver : public StrellComponent {
 public:
  Driver(const Case& c, Server& s, Outcome& out)
      : m_info(this), m_packet(this), m_inInit(this), m_inHostKey(this), m_inResult(this), m_inError(this),
        m_c(c), m_s(s), m_out(out) {}

  void Run() override {
    StrellCtlST* ctl = GetController();
    RefPtr<QtOutPort<QtSshHostKey>> port(new QtOutPort<QtSshHostKey>());
    StrellLinks reply;
    reply.Add(port.Get(), &m_inHostKey);
    ctl->AddLinks(reply);
    Factory_StrellSshKexEcdhClient factory(Wide(m_c.kex).AsSeq(), port);
    OwnPtr<StrellSshKexHandler> handler = factory.CreateHandler(Wide(m_c.kex).AsSeq());
    // The ports are members of the concrete class, hence the cast. The pointer doesn't own the
    // handler, and everything needed from it is taken before Release hands the handler over below.
    auto* h = static_cast<StrellSshKexEcdhClient*>(handler.Get());
    m_out.hashAlg = Narrow(h->m_hashAlg.AsSeq());
    h->SetVerifiedHostKey(RefPtr<SshVerifiedHostKey>(new SshVerifiedHostKey));
    StrellLinks l;
    l.Add(&m_info, &h->m_inKexInfo);
    l.Add(&m_packet, &h->m_inPacket);
    l.Add(&h->m_outPacket, &m_inInit);
    l.Add(&h->m_outKexResult, &m_inResult);
    l.Add(&h->GetErrorOutPort(), &m_inError);
    ctl->AddComponent(OwnPtr<StrellComponent>(handler.Release()), SeqPtr<WCHAR>(u"kexHandler"), l,
                      ComponentRole::Dependent);
    // The version strings and KEXINIT payloads are arbitrary bytes. The same object goes to the
    // handler and to Server::Answer, so both sides hash the same input and H can match.
    RefPtr<QtSshKexInfo> info(new QtSshKexInfo(
        1, Text("SSH-2.0-client"), Text("SSH-2.0-server"),
        RefPtrConst<QtSshOutPacket>(new QtSshOutPacket(SshMsg::KexInit, Bytes("local"))),
        RefPtrConst<QtSshInPacket>(new QtSshInPacket(0, SshMsg::KexInit, Bytes("remote"))), Text(m_c.kex),
        Text(m_c.negotiated), RefPtr<SshSigner>()));
    PutQuantum(m_info, info);

    InPort* init = &m_inInit;
    // The reply can't be prepared in advance: K and H depend on the client's fresh Q_C, so the
    // driver first waits for the init packet.
    RefPtr<QtSshOutPacket> p = ctl->WaitQuantum(&init, 1).DynCast<QtSshOutPacket>();
    m_out.initType = static_cast<int>(p->m_type);
    const std::string payload = AsString(p->m_data);
    // Skips the four-byte length in front of Q_C. For Curve25519 the payload is 36 bytes and 32
    // remain.
    m_out.qc = payload.substr(4);
    PutQuantum(m_packet, RefPtr<QtSshInPacket>(new QtSshInPacket(
                             3, static_cast<SshMsg>(m_c.replyType), Bytes(m_c.reply(m_s, info.GetRef(), m_out.qc)))));

    // Either a host key to approve or an error can come next. Waiting for both keeps the cases
    // refused during decoding from hanging here, as they never ask about a host key.
    InPort* first[] = {&m_inHostKey, &m_inError};
    ctl->WaitInPort(first, 2);
    InPort* hk = &m_inHostKey;
    if (RefPtr<QtSshHostKey> key = ctl->GetQuantum(&hk, 1).DynCast<QtSshHostKey>()) {
      m_out.asked = true;
      AutoOutPort<QtSshHostKeyVerified> v(this);
      // The approval goes back through the port that came with the host key. v exists only in this
      // block, so the wait for the final result or error is placed inside it as well.
      ctl->LinkOutPort(&v, key->m_outHostKeyVerified.Get());
      PutQuantum(v, RefPtr<QtSshHostKeyVerified>(new QtSshHostKeyVerified));
      InPort* ends[] = {&m_inResult, &m_inError};
      ctl->WaitInPort(ends, 2);
    }
    InPort* res = &m_inResult;
    if (RefPtr<QtSshKexResult> r = ctl->GetQuantum(&res, 1).DynCast<QtSshKexResult>()) {
      m_out.result = true;
      m_out.k = AsString(r->m_k);
      m_out.h = AsString(r->m_h);
      m_out.groupInfo = bool(r->m_dhGroupInfo);
    }
    InPort* err = &m_inError;
    // Builds the form that Case::error uses: class 7 and code 2 give "7/2 " followed by the
    // description.
    if (RefPtr<QtError> e = ctl->GetQuantum(&err, 1).DynCast<QtError>())
      m_out.error = std::to_string(uint32_t(e->m_cls)) + "/" + std::to_string(e->m_code) + " " +
                    Narrow(RefPtrConst<QtStr>(e->m_desc));
  }

  AutoOutPort<QtSshKexInfo> m_info;
  AutoOutPort<QtSshInPacket> m_packet;
  AutoInPort<QtSshOutPacket> m_inInit;
  AutoInPort<QtSshHostKey> m_inHostKey;
  AutoInPort<QtSshKexResult> m_inResult;
  AutoInPort<QtError> m_inError;
  const Case& m_c;
  Server& m_s;
  Outcome& m_out;
};

// The reply of an honest server.
std::string Honest(Server& s, const QtSshKexInfo& info, const std::string& qc, const std::string& hash) {
  // Has to come before the concatenation, because sig is empty until Answer has computed H for
  // this Q_C.
  s.Answer(info, hash, qc);
  return Str(s.hostKey) + Str(s.qs) + Str(s.sig);
}

}  // namespace

TEST(StrellSshKexEcdhClient, ExchangeTable) {
  std::vector<Case> cases;
  struct Curve {
    const char* kex;
    const char* hash;
  };
  // The hash follows the curve's size: sha256 for the 256-bit curves, sha384 for nistp384 and
  // sha512 for nistp521. The two curve25519 names stand for the same exchange.
  for (const Curve& c : {Curve{"curve25519-sha256", "sha256"}, Curve{"curve25519-sha256@libssh.org", "sha256"},
                         Curve{"ecdh-sha2-nistp256", "sha256"}, Curve{"ecdh-sha2-nistp384", "sha384"},
                         Curve{"ecdh-sha2-nistp521", "sha512"}, Curve{"ecdh-sha2-1.3.132.0.10", "sha256"}}) {
    Case x;
    x.name = c.kex;
    x.kex = c.kex;
    const std::string hash = c.hash;
    // hash is captured by value because the reply runs in the loop at the end of the test, long
    // after this iteration's variables are gone.
    x.reply = [hash](Server& s, const QtSshKexInfo& i, const std::string& qc) { return Honest(s, i, qc, hash); };
    cases.push_back(x);
  }
  // Adds a refusal that keeps the default names, so these cases run on Curve25519 with an Ed25519
  // host key. asked tells whether the handler gets as far as asking the session about the host
  // key.
  auto fail = [&](const char* name, std::string error, bool asked,
                  std::function<std::string(Server&, const QtSshKexInfo&, const std::string&)> reply) {
    Case x;
    x.name = name;
    x.error = std::move(error);
    x.sessionAsked = asked;
    x.reply = std::move(reply);
    cases.push_back(x);
  };
  // Q_S: 200 bytes decode (the module then refuses the point), 201 do not.
  fail("Q_S of 200 bytes", "7/3 StrellSshKexEcdhClient: ECDH key agreement failed", true,
       [](Server& s, const QtSshKexInfo&, const std::string&) {
         // The length passes the decoder, but 200 bytes can't be a 32-byte Curve25519 value, so
         // the failure comes from key agreement, after the session was asked. The dummy signature
         // is not what gets refused.
         return Str(s.hostKey) + Str(std::string(200, '\x04')) + Str("sig");
       });
  fail("Q_S of 201 bytes",
       "7/2 StrellSshKexEcdhClient: error decoding server's ephemeral public key in SshMsg.KexEcdhReply", false,
       [](Server& s, const QtSshKexInfo&, const std::string&) {
         return Str(s.hostKey) + Str(std::string(201, '\x04')) + Str("sig");
       });
  // 0x20001 is 131073 bytes, one more than the limit.
  fail("host key over 0x20000 bytes", "7/2 StrellSshKexEcdhClient: error decoding host key in SshMsg.KexEcdhReply",
       false, [](Server&, const QtSshKexInfo&, const std::string&) { return Str(std::string(0x20001, 'k')); });
  // The length field promises 10 bytes but only 3 follow.
  fail("host key length past the end", "7/2 StrellSshKexEcdhClient: error decoding host key in SshMsg.KexEcdhReply",
       false, [](Server&, const QtSshKexInfo&, const std::string&) { return U32(10) + "abc"; });
  fail("signature missing", "7/2 StrellSshKexEcdhClient: error decoding signature in SshMsg.KexEcdhReply", false,
       [](Server& s, const QtSshKexInfo&, const std::string&) { return Str(s.hostKey) + Str(s.qs); });
  fail("signature over 0x20000 bytes", "7/2 StrellSshKexEcdhClient: error decoding signature in SshMsg.KexEcdhReply",
       false, [](Server& s, const QtSshKexInfo&, const std::string&) {
         return Str(s.hostKey) + Str(s.qs) + Str(std::string(0x20001, 's'));
       });
  fail("signature by another key", "7/9 StrellSshKexEcdhClient: verification of server's signature failed", true,
       [](Server& s, const QtSshKexInfo& i, const std::string& qc) {
         // The second server signs with its own key over an H made from its own host key, Q_S and
         // K. The signature is therefore well formed, and only verification against the host key
         // that was sent can refuse it.
         Server other("curve25519-sha256");
         Honest(s, i, qc, "sha256");
         other.Answer(i, "sha256", qc);
         return Str(s.hostKey) + Str(s.qs) + Str(other.sig);
       });
  {
    Case x;
    x.name = "another message";
    x.replyType = 20;
    x.sessionAsked = false;
    x.error = "7/2 StrellSshKexEcdhClient: unexpected message SshMsg.KexInit, expecting SshMsg.KexEcdhReply";
    x.reply = [](Server&, const QtSshKexInfo&, const std::string&) { return std::string("x"); };
    cases.push_back(x);
  }
  {
    Case x;
    x.name = "host key without the negotiated algorithm";
    // The server's key is still Ed25519 and the rest of the reply is honest, so the mismatch with
    // the negotiated algorithm is the one reason for refusal.
    x.negotiated = "rsa-sha2-256";
    x.sessionAsked = false;
    x.error =
        "7/2 StrellSshKexEcdhClient: host key does not support the negotiated signature algorithm in "
        "SshMsg.KexEcdhReply";
    x.reply = [](Server& s, const QtSshKexInfo& i, const std::string& qc) { return Honest(s, i, qc, "sha256"); };
    cases.push_back(x);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets new keys. server and out are declared outside the inner block because the
    // driver refers to them and the checks below read them once the controller is gone.
    Server server(c.kex);
    Outcome out;
    {
      StrellCtlST ctl;
      ctl.AddComponent(OwnPtr<StrellComponent>(new Driver(c, server, out)), SeqPtr<WCHAR>(u"session"));
      ctl.Run();
    }
    EXPECT_EQ(out.initType, 30);
    // Q_C as the curve's public value: 32 bytes for Curve25519, an
    // uncompressed point otherwise.
    EXPECT_EQ(out.qc.size(), server.qs.size());
    EXPECT_EQ(out.asked, c.sessionAsked);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.result, c.error.empty());
    if (c.error.empty()) {
      // The handler's K and H must equal the values the server computed on its own. Refused cases
      // are left out, since Answer may never have run for them.
      EXPECT_EQ(out.k, server.k);
      EXPECT_EQ(out.h, server.h);
      EXPECT_FALSE(out.groupInfo);
    }
  }
}

// An uncompressed point is one byte plus two coordinates: 1 + 2*32 = 65, 1 + 2*48 = 97, and 1 +
// 2*66 = 133, as 521 bits need 66 bytes. The sizes are measured on the server's key; ExchangeTable
// ties the client's to them.
TEST(StrellSshKexEcdhClient, CurveAndHashOfEachName) {
  struct Row {
    const char* kex;
    size_t qcSize;
  };
  // secp256k1 has a 65-byte uncompressed point like P-256; both hash with
  // sha256. The handler's hash object follows its name.
  for (const Row& r : {Row{"ecdh-sha2-1.3.132.0.10", 65}, Row{"ecdh-sha2-nistp256", 65},
                       Row{"ecdh-sha2-nistp384", 97}, Row{"ecdh-sha2-nistp521", 133}, Row{"curve25519-sha256", 32}}) {
    SCOPED_TRACE(r.kex);
    Server s(r.kex);
    EXPECT_EQ(s.qs.size(), r.qcSize);
  }
  RefPtr<QtOutPort<QtSshHostKey>> port(new QtOutPort<QtSshHostKey>());
  Factory_StrellSshKexEcdhClient f(u"curve25519-sha256@libssh.org,ecdh-sha2-1.3.132.0.10", port);
  // The factory is given two names but reports three: the plain curve25519-sha256 is added at the
  // end of the list.
  EXPECT_EQ(Narrow(f.KexName()), "curve25519-sha256@libssh.org,ecdh-sha2-1.3.132.0.10,curve25519-sha256");
  EXPECT_FALSE(f.AllowsNullHostKey());
  OwnPtr<StrellSshKexHandler> h = f.CreateHandler(u"ecdh-sha2-1.3.132.0.10");
  EXPECT_EQ(Narrow(static_cast<StrellSshKexEcdhClient*>(h.Get())->m_hashAlg.AsSeq()), "sha256");
  EXPECT_EQ(h->CreateHash()->DigestSize(), 32u);
}
