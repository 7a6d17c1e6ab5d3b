// What every key-exchange handler shares: the ECDH name list with its
// curve25519 alias, the hash of each kex name, the layout of the exchange
// hash (checked against a hash over bytes laid out by hand, computed by
// another library), and the host-key hand-off to the session with its
// answers, including a re-exchange that presents another key.
#include <cryptopp/base64.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "ssh/transport/SshKexHandlerFactory.h"
#include "ssh/transport/StrellSshKexHandler.h"
#include "tests/ssh/SshTransportTestUtil.h"

using namespace transporttest;

// Checks that asking for either curve25519 name also brings in the other when it is supported,
// directly after the first, and that the rest of the order is kept.
TEST(SshKexHandlerFactory, Curve25519AliasTable) {
  // The names asked for, the names supported, and the expected list, all comma-separated.
  struct Case {
    const char* names;
    const char* supported;
    const char* out;
  };
  // The third row has both names already and must not gain a duplicate. The fourth asks for no
  // curve25519 name, so none is added although one is supported.
  const Case cases[] = {
      {"curve25519-sha256@libssh.org", "curve25519-sha256,curve25519-sha256@libssh.org",
       "curve25519-sha256@libssh.org,curve25519-sha256"},
      {"ecdh-sha2-nistp256,curve25519-sha256", "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256",
       "ecdh-sha2-nistp256,curve25519-sha256,curve25519-sha256@libssh.org"},
      {"curve25519-sha256,curve25519-sha256@libssh.org", "curve25519-sha256@libssh.org,curve25519-sha256",
       "curve25519-sha256,curve25519-sha256@libssh.org"},
      {"ecdh-sha2-nistp384", "curve25519-sha256,ecdh-sha2-nistp384", "ecdh-sha2-nistp384"},
      // Names the module lacks are dropped, the alias too.
      {"curve25519-sha256,ecdh-sha2-1.3.132.0.10", "curve25519-sha256", "curve25519-sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    // The whole string is compared, so order counts too; in SSH the order of a name list expresses
    // preference. The Wide temporaries live until the end of the full expression, which keeps the
    // sequences passed in valid during the call.
    EXPECT_EQ(Narrow(AddCurve25519Alias(Wide(c.names).AsSeq(), Wide(c.supported).AsSeq()).AsSeq()), c.out);
  }
  // Against the module's own list.
  EXPECT_EQ(Narrow(AddCurve25519Alias(u"curve25519-sha256@libssh.org").AsSeq()),
            "curve25519-sha256@libssh.org,curve25519-sha256");
}

// Each family of kex names has its own lookup, and an empty result means that the name was not
// recognized.
TEST(SshKexHandlerFactory, HashOfEachKexName) {
  EXPECT_EQ(Narrow(DhKexHashName(u"diffie-hellman-group16-sha512")), "sha512");
  EXPECT_EQ(Narrow(DhKexHashName(u"diffie-hellman-group14-sha1")), "sha1");
  EXPECT_EQ(Narrow(DhKexHashName(u"diffie-hellman-group-exchange-sha256")), "sha256");
  // The hash is not simply read off the end of the name: this one ends in sha384 and still gives
  // nothing.
  EXPECT_EQ(Narrow(DhKexHashName(u"diffie-hellman-group14-sha384")), "");
  EXPECT_EQ(Narrow(GssKexHashName(u"gss-group14-sha256-toWM5Slw5Ew8Mqkay+al2g==")), "sha256");
  EXPECT_EQ(Narrow(GssKexHashName(u"gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==")), "sha1");
  // The accepted GSS names above carry one more part after the hash; without it the name is not
  // recognized.
  EXPECT_EQ(Narrow(GssKexHashName(u"gss-curve25519-sha256")), "");
  EXPECT_EQ(Narrow(EcdhKexHashName(u"ecdh-sha2-1.3.132.0.10")), "sha256");
  // The hash does not follow the digits of the curve name: nistp521 goes with sha512.
  EXPECT_EQ(Narrow(EcdhKexHashName(u"ecdh-sha2-nistp521")), "sha512");
  EXPECT_EQ(Narrow(EcdhKexHashName(u"ecdh-sha2-nistp384")), "sha384");
  EXPECT_EQ(Narrow(EcdhKexHashName(u"curve25519-sha256")), "sha256");
  // Both the plain and the GSS form count as group exchange, while a fixed group such as group14
  // does not.
  EXPECT_TRUE(IsGroupExchangeName(u"diffie-hellman-group-exchange-sha1"));
  EXPECT_TRUE(IsGroupExchangeName(u"gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g=="));
  EXPECT_FALSE(IsGroupExchangeName(u"diffie-hellman-group14-sha256"));
}

namespace {

// Only a view: the string must outlive it, so pass a named string and not a temporary.
SeqPtr<unsigned char> View(const std::string& s) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Runs the module's own computation with SHA-256 and returns the raw digest bytes, ready to
// compare with the result of Sha256 over hand-laid bytes.
std::string ExchangeHash(const SshExchangeHashParts& parts) {
  RefPtr<Xe::Hash> hash = Xe::InstanceRef().CreateHashUnkeyed(u"sha256");
  datavect<unsigned char> h;
  ComputeExchangeHash(hash.GetRef(), parts, h);
  return std::string(reinterpret_cast<const char*>(h.p_), h.size());
}

}  // namespace

TEST(SshExchangeHash, LayoutOfEveryItem) {
  // The two payloads differ in length, 21 and 6 bytes, so a swap changes the length fields as well
  // as the content.
  const std::string localKexInit = "local-kexinit-payload", remoteKexInit = "remote";
  // The version lines and packets are given as local and remote, not as client and server: the
  // outgoing KEXINIT is the local one. Which of them is hashed first depends on m_side.
  RefPtr<QtSshKexInfo> info(
      new QtSshKexInfo(1, Text("SSH-2.0-client"), Text("SSH-2.0-server"),
                       RefPtrConst<QtSshOutPacket>(new QtSshOutPacket(SshMsg::KexInit, Bytes(localKexInit))),
                       RefPtrConst<QtSshInPacket>(new QtSshInPacket(0, SshMsg::KexInit, Bytes(remoteKexInit))),
                       Text("x"), Text("y"), RefPtr<SshSigner>()));
  // k starts with a zero byte, so its length must be given; built from the literal alone it would
  // be empty. The zero also keeps the number positive in SSH's mpint form, since the next byte has
  // its top bit set.
  const std::string ks = "host-key-blob", qc = "Q_C", qs = "Q_S-value", k = std::string("\x00\x80\x01", 3);
  SshExchangeHashParts parts;
  // m_side is left at its default for the first hash, which must give the client's order.
  parts.m_info = info.Get();
  parts.m_hostKey = View(ks);
  parts.m_client = View(qc);
  parts.m_server = View(qs);
  parts.m_k = View(k);
  // A KEXINIT of n bytes enters as n+1, then 0x14, then the payload.
  const std::string ic = U32(uint32_t(localKexInit.size() + 1)) + "\x14" + localKexInit;
  // For the 6 bytes of "remote" the length is 7, as it also counts the message number 0x14, which
  // is decimal 20. The payloads given to the packets do not contain that byte.
  const std::string is = U32(uint32_t(remoteKexInit.size() + 1)) + "\x14" + remoteKexInit;
  // The shared secret goes in last and as it stands, with only Str around it, so m_k must already
  // hold the mpint bytes including any leading zero.
  EXPECT_EQ(ExchangeHash(parts),
            Sha256(Str("SSH-2.0-client") + Str("SSH-2.0-server") + ic + is + Str(ks) + Str(qc) + Str(qs) + Str(k)));

  // The server side swaps the version lines and KEXINIT payloads.
  parts.m_side = 2;
  // The host key and the values of client and server stay where they were, because those fields
  // are already named by role.
  EXPECT_EQ(ExchangeHash(parts),
            Sha256(Str("SSH-2.0-server") + Str("SSH-2.0-client") + is + ic + Str(ks) + Str(qc) + Str(qs) + Str(k)));

  // Group exchange: the sizes asked for and the group before e and f.
  parts.m_side = 1;
  // Left at its defaults, which the expected hash spells out as 2047, 3072 and 4096. Changing the
  // defaults of GexParams means changing this test.
  GexParams gex;
  const std::string p = std::string("\x00\xff\xfe", 3), g = "\x02";
  // m_gex was unset for the two hashes above, and neither sizes nor group appeared in them.
  parts.m_gex = &gex;
  parts.m_p = View(p);
  parts.m_g = View(g);
  EXPECT_EQ(ExchangeHash(parts), Sha256(Str("SSH-2.0-client") + Str("SSH-2.0-server") + ic + is + Str(ks) + U32(2047) +
                                        U32(3072) + U32(4096) + Str(p) + Str(g) + Str(qc) + Str(qs) + Str(k)));
}

namespace {

// A host key made by ssh-keygen: the blob of its .pub file.
std::string HostKeyBlob(const std::string& dir, const std::string& name) {
  // The name must be new in the directory, as ssh-keygen asks before it overwrites an existing
  // key.
  const std::string path = dir + "/" + name;
  // The empty passphrase given with -N keeps ssh-keygen from prompting for one.
  const std::string cmd = "ssh-keygen -q -t ed25519 -N '' -f " + path + " >/dev/null 2>&1";
  // An empty result reports the failure, for example when ssh-keygen is not installed; the test
  // asserts that neither blob is empty.
  if (std::system(cmd.c_str()) != 0) return std::string();
  std::ifstream f(path + ".pub");
  std::string type, b64;
  // A .pub file is one line of type, base64 blob and comment; the comment is left unread.
  f >> type >> b64;
  std::string blob;
  // With true as second argument the source pumps all input through inside its constructor, so
  // blob is complete on the next line. Each Crypto++ filter owns what is attached to it, so the
  // objects made with new are freed along with src.
  CryptoPP::StringSource src(b64, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(blob)));
  return blob;
}

// Hands the server's host key to the session, then answers with a fixed
// result once the session accepted it.
class HostKeyHandler : public StrellSshKexHandler {
 public:
  HostKeyHandler(RefPtr<QtOutPort<QtSshHostKey>> port, std::string blob)
      : m_inVerified(this), m_inError(this), m_port(port), m_blob(std::move(blob)) {}
  RefPtr<Xe::Hash> CreateHash() override { return m_xe->CreateHashUnkeyed(u"sha256"); }
  // Works in two stages divided by m_sent: first send the key, then wait for the answer. It
  // returns 0 when it cannot go on yet, and a later call resumes at the same stage; 1 follows the
  // result.
  int32_t Work() override {
    if (!m_sent) {
      InPort* in = &m_inKexInfo;
      RefPtr<QtSshKexInfo> info(GetController()->GetQuantum(&in, 1).DynCast<QtSshKexInfo>());
      // m_sent is still false here, so the next call looks for the exchange info again.
      if (!info) return 0;
      // Both reply ports go along with the key, so that the session can answer on either. The text
      // is the error for a blob that does not fit the negotiated algorithm.
      SendHostKey(m_port, info.GetRef(), Bytes(m_blob),
                  u"HostKeyHandler: host key does not support the negotiated signature algorithm", m_inVerified,
                  m_inError);
      // Keeps later calls from waiting for a second info or sending the key twice.
      m_sent = true;
    }
    if (!HostKeyAccepted(m_inVerified, m_inError)) return 0;
    // Placeholder secret and hash and no group: the verifier only looks at whether a result
    // arrives.
    PutResult(Bytes("k"), Bytes("h"), RefPtrConst<QtSshDhGroupInfo>());
    return 1;
  }

  AutoInPort<QtSshHostKeyVerified> m_inVerified;
  AutoInPort<QtError> m_inError;

 private:
  RefPtr<QtOutPort<QtSshHostKey>> m_port;
  std::string m_blob;
  bool m_sent = false;
};

// The session's verifier: answers each host key as told.
struct HandOffCase {
  const char* name;
  // 1 is the first exchange of a connection, anything higher a re-exchange.
  uint64_t kexNr;
  std::string presented;  // the blob the handler presents
  // Empty means that no key was recorded, and the record's blob then stays unset.
  std::string recorded;   // the blob recorded by the first exchange
  std::string negotiated = "ssh-ed25519";
  // The two are independent: with both true the verifier sends the rejection and the acceptance.
  bool reject = false, accept = true;
  // expected
  bool sessionAsked = true;
  // Expected m_trustEstablished on the key, true when it equals the recorded one.
  bool trust = false;
  std::string error;           // "class/code text" or ""
  bool recordedAfter = false;  // the record holds the presented blob afterwards
};

// What the verifier saw; it outlives the component.
struct Outcome {
  // The defaults describe a run in which nothing happened; trust and keyAlg mean something only if
  // asked is true.
  bool asked = false, trust = false, result = false;
  std::string keyAlg, error;
};

// Plays the session around one handler: it starts the handler, feeds it the exchange info, answers
// the host key as the case says, and notes in m_out what came back.
class Verifier : public StrellComponent {
 public:
  Verifier(const HandOffCase& c, RefPtr<SshVerifiedHostKey> record, Outcome& out)
      : m_inHostKey(this), m_inResult(this), m_inError(this), m_c(c), m_record(record), m_out(out) {}

  void Run() override {
    // This port is linked to m_inHostKey before the handler exists, so the key has somewhere to go
    // as soon as it is sent.
    RefPtr<QtOutPort<QtSshHostKey>> port(new QtOutPort<QtSshHostKey>());
    StrellLinks reply;
    reply.Add(port.Get(), &m_inHostKey);
    GetController()->AddLinks(reply);
    HostKeyHandler* h = new HostKeyHandler(port, m_c.presented);
    // The same record object is held by the test body, which inspects it after the run.
    h->SetVerifiedHostKey(m_record);
    AutoOutPort<QtSshKexInfo> info(this);
    StrellLinks l;
    l.Add(&info, &h->m_inKexInfo);
    l.Add(&h->m_outKexResult, &m_inResult);
    l.Add(&h->GetErrorOutPort(), &m_inError);
    // Ownership of the handler passes to the controller here, so everything that needs h, such as
    // its ports and the record, is set up beforehand.
    GetController()->AddComponent(OwnPtr<StrellComponent>(h), SeqPtr<WCHAR>(u"kexHandler"), l,
                                  ComponentRole::Dependent);
    // The table varies only the exchange number and the negotiated host-key algorithm; the KEXINIT
    // packets and the signer stay null.
    PutQuantum(info, RefPtr<QtSshKexInfo>(new QtSshKexInfo(
                         m_c.kexNr, Text("c"), Text("s"), RefPtrConst<QtSshOutPacket>(), RefPtrConst<QtSshInPacket>(),
                         Text("curve25519-sha256"), Text(m_c.negotiated), RefPtr<SshSigner>())));
    // All three ports are needed: when the handler refuses the key itself, only an error arrives,
    // and a wait for the host key alone would not end.
    InPort* waits[] = {&m_inHostKey, &m_inResult, &m_inError};
    GetController()->WaitInPort(waits, 3);
    InPort* hk = &m_inHostKey;
    if (RefPtr<QtSshHostKey> key = GetController()->GetQuantum(&hk, 1).DynCast<QtSshHostKey>()) {
      m_out.asked = true;
      m_out.trust = key->m_trustEstablished;
      m_out.keyAlg = Narrow(key->m_hostKeyAlg);
      // Not an either-or with the acceptance below. Both answers are put before the next wait,
      // which sets up the case where the rejection has to win.
      if (m_c.reject) {
        AutoOutPort<QtError> e(this);
        // The ports for the answer travel inside the host-key quantum, so they can be linked only
        // once the key is here.
        GetController()->LinkOutPort(&e, key->m_outHostKeyError.Get());
        PutQuantum(e, MakeError(ErrCls::LocalSshDisconn, 9, u"Verifier: host key rejected"));
      }
      if (m_c.accept) {
        AutoOutPort<QtSshHostKeyVerified> v(this);
        GetController()->LinkOutPort(&v, key->m_outHostKeyVerified.Get());
        PutQuantum(v, RefPtr<QtSshHostKeyVerified>(new QtSshHostKeyVerified));
      }
      InPort* ends[] = {&m_inResult, &m_inError};
      // Skipped when no key came, since the first wait has then already ended with an error or a
      // result.
      GetController()->WaitInPort(ends, 2);
    }
    InPort* res = &m_inResult;
    // No result leaves this false. The test expects a result exactly when there is no error.
    m_out.result = bool(GetController()->GetQuantum(&res, 1));
    InPort* err = &m_inError;
    if (RefPtr<QtError> e = GetController()->GetQuantum(&err, 1).DynCast<QtError>())
      m_out.error = std::to_string(uint32_t(e->m_cls)) + "/" + std::to_string(e->m_code) + " " +
                    Narrow(RefPtrConst<QtStr>(e->m_desc));
  }

  AutoInPort<QtSshHostKey> m_inHostKey;
  AutoInPort<QtSshKexResult> m_inResult;
  AutoInPort<QtError> m_inError;
  // A reference, like m_out: the case and the outcome must live longer than the component, which
  // the test ensures by running the controller in an inner block.
  const HandOffCase& m_c;
  RefPtr<SshVerifiedHostKey> m_record;
  Outcome& m_out;
};

}  // namespace

TEST(StrellSshKexHandler, HostKeyHandOffTable) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/kro-hostkeys-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string a = HostKeyBlob(dir, "a"), b = HostKeyBlob(dir, "b");
  // The blobs are in memory by now. Removing the directory before the assertions means that a
  // failed one does not leave it behind.
  std::system((std::string("rm -rf ") + dir).c_str());
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());

  std::vector<HandOffCase> cases;
  auto add = [&](HandOffCase c) { cases.push_back(c); };
  // Fills the fields that differ in every row and leaves the rest at their defaults: accepted,
  // session asked, no trust, no error.
  auto make = [](const char* name, uint64_t kexNr, const std::string& presented, const std::string& recorded) {
    HandOffCase c;
    c.name = name;
    c.kexNr = kexNr;
    c.presented = presented;
    c.recorded = recorded;
    return c;
  };
  {
    HandOffCase c = make("first exchange", 1, a, "");
    c.recordedAfter = true;
    add(c);
  }
  {
    HandOffCase c = make("re-exchange, same key", 2, a, a);
    c.trust = true;
    c.recordedAfter = true;
    add(c);
  }
  {
    // The recorded key a must survive: recordedAfter stays false, so the final check expects the
    // old blob and not b.
    HandOffCase c = make("re-exchange, another key", 2, b, a);
    c.sessionAsked = false;
    c.error =
        "7/9 StrellSshKexHandler: the server presented a host key in a key re-exchange that differs from "
        "the host key verified at the start of the connection";
    add(c);
  }
  {
    // The number alone does not make a re-exchange trusted: with an empty record the session is
    // asked without trust, and the key is recorded as in a first exchange.
    HandOffCase c = make("re-exchange after an exchange without a host key", 2, a, "");
    c.recordedAfter = true;
    add(c);
  }
  {
    // The error must win although an acceptance is waiting too, and the key must not be recorded.
    HandOffCase c = make("rejected and accepted both waiting", 1, a, "");
    c.reject = true;
    c.error = "7/9 Verifier: host key rejected";
    add(c);
  }
  {
    // An Ed25519 blob cannot serve an RSA signature algorithm, so the handler fails before it asks
    // the session.
    HandOffCase c = make("key without the negotiated algorithm", 1, a, "");
    c.negotiated = "rsa-sha2-256";
    c.sessionAsked = false;
    c.error = "7/2 HostKeyHandler: host key does not support the negotiated signature algorithm";
    add(c);
  }
  for (const HandOffCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so that no key carries over from the row before.
    RefPtr<SshVerifiedHostKey> record(new SshVerifiedHostKey);
    if (!c.recorded.empty()) record->m_blob = Bytes(c.recorded);
    Outcome out;
    {
      // The inner block destroys the controller and its components before the outcome and the
      // record are examined.
      StrellCtlST ctl;
      ctl.AddComponent(OwnPtr<StrellComponent>(new Verifier(c, record, out)), SeqPtr<WCHAR>(u"session"));
      ctl.Run();
    }
    EXPECT_EQ(out.asked, c.sessionAsked);
    if (c.sessionAsked) {
      EXPECT_EQ(out.trust, c.trust);
      EXPECT_EQ(out.keyAlg, "ssh-ed25519");
    }
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.result, c.error.empty());
    // An unset blob is read as an empty string, which matches an empty recorded field.
    EXPECT_EQ(record->m_blob ? AsString(record->m_blob) : std::string(), c.recordedAfter ? c.presented : c.recorded);
  }
}
