// The GSS key-exchange handler in a Kerberos realm of the test's own: the
// server is played here with the accepting side of the security package
// (the service key of "host/localhost" from the realm's keytab) and the
// cryptography module, so every token, f and MIC is real. Cases: fixed group
// and group exchange, with and without a host key, "null" host key, the
// context flags asked for, a context without mutual authentication, tokens
// and host keys out of place, the server's GSS error, a bad MIC and a group
// out of the requested range.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ssh/transport/StrellSshKexSspiClient.h"
#include "tests/ssh/KexHandlerDriver.h"
#include "tests/ssh/Krb5Realm.h"

using namespace transporttest;
using kexdriver::Packet;

namespace {

// Shared by the whole suite: started once before the first test and stopped after the last.
// g_ready keeps the outcome of the start, and SetUp checks it before each test.
krb5realm::Realm g_realm;
bool g_ready = false;

const std::string kGroup14 = "gss-group14-sha256-toWM5Slw5Ew8Mqkay+al2g==";
const std::string kGex = "gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==";

SeqPtr<unsigned char> View(const std::string& s) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
std::string FromVect(const datavect<unsigned char>& v) { return std::string(reinterpret_cast<const char*>(v.p_), v.size()); }

// Takes one length-prefixed string off the front of s: the bytes 00 00 00 03 followed by "abcXY"
// give out "abc" and leave "XY" in s. When it returns false, both strings are unchanged.
bool ReadStr(std::string& s, std::string& out) {
  if (s.size() < 4) return false;
  // Each byte goes through uint8_t first, because char may be signed and a byte such as 0xFF would
  // otherwise spread ones over the upper bits of the length.
  const uint32_t n = (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
                     uint32_t(uint8_t(s[3]));
  // Subtracting from the size, which is known to be at least 4, avoids adding 4 to a length near
  // the 32-bit maximum.
  if (s.size() - 4 < n) return false;
  out = s.substr(4, n);
  s = s.substr(4 + n);
  return true;
}

// Stands between the handler and the security package: records the
// requirement flags and can take attributes away from what the package
// answered.
class RecordingApi : public SshSspiApi {
 public:
  SECURITY_STATUS InitializeSecurityContext(PCredHandle credential, PCtxtHandle context, LPCSTR targetName,
                                            ULONG contextReq, ULONG reserved1, ULONG targetDataRep,
                                            PSecBufferDesc input, ULONG reserved2, PCtxtHandle newContext,
                                            PSecBufferDesc output, ULONG* contextAttr, PTimeStamp expiry) override {
    // Recorded before the real call, so a call that fails is still counted. m_target keeps just
    // the name from the latest call.
    m_req.push_back(contextReq);
    m_target = targetName;
    const SECURITY_STATUS st = SshSspiApi::InitializeSecurityContext(credential, context, targetName, contextReq,
                                                                     reserved1, targetDataRep, input, reserved2,
                                                                     newContext, output, contextAttr, expiry);
    *contextAttr &= ~m_takeAway;
    return st;
  }
  std::vector<ULONG> m_req;
  std::string m_target;
  // Attribute bits cleared from the package's answer. The real context still has them and only the
  // handler is told otherwise; zero leaves the answer as it is.
  ULONG m_takeAway = 0;
};

// The accepting side of the exchange.
struct Server {
  // Acquires the inbound Kerberos credentials, so the realm must already be running when a Server
  // is made. The check is an EXPECT because a fatal assertion can't return from a constructor.
  Server() {
    Xe& xe = Xe::InstanceRef();
    XeHandle raw = nullptr;
    Xe::CheckResult(xe.XePkPrivGenerate(&raw, u"ssh-ed25519", 0));
    key = new Xe::PkPriv(xe, raw);
    datavect<unsigned char> blob;
    xe.CreatePkPubFromPriv(key.GetRef())->Store(blob);
    hostKey = FromVect(blob);
    EXPECT_EQ(AcquireCredentialsHandleA(nullptr, "Kerberos", SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr, nullptr,
                                        &cred, nullptr),
              SEC_E_OK);
  }
  ~Server() {
    // ctx is left unset until Accept has run, and a case may end before that, so it is deleted
    // only when haveCtx is set.
    if (haveCtx) DeleteSecurityContext(&ctx);
    FreeCredentialsHandle(&cred);
  }
  // May be called more than once, and the last call wins. Prime, key pair and f are replaced
  // together, as f belongs to the key pair of this one group.
  void UseGroup(const std::string& prime) {
    p = prime;
    dh = Xe::InstanceRef().CreateDh(View(p), View(g));
    datavect<unsigned char> v;
    dh->GetPublic(v);
    f = FromVect(v);
  }
  // Accepts the client's token; the reply token.
  std::string Accept(const std::string& token) {
    // Copied because SecBuffer takes a pointer to writable bytes and the token is const.
    std::string in = token;
    SecBuffer inBuf = {static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, in.data()};
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 1, &inBuf};
    unsigned char out[0x10000];
    SecBuffer outBuf = {sizeof out, SECBUFFER_TOKEN, out};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuf};
    ULONG attrs = 0;
    // The first call passes no existing context and lets the package create ctx; a later call
    // would continue that one. The expected status is SEC_E_OK, so the client's single token has
    // to complete the server's side.
    const SECURITY_STATUS st = AcceptSecurityContext(&cred, haveCtx ? &ctx : nullptr, &inDesc, 0, SECURITY_NATIVE_DREP,
                                                     &ctx, &outDesc, &attrs, nullptr);
    EXPECT_EQ(st, SEC_E_OK);
    haveCtx = true;
    // On return cbBuffer holds the length of the token written, no longer the size of the buffer.
    return std::string(reinterpret_cast<char*>(out), outBuf.cbBuffer);
  }
  // K, H and the MIC over H for the client's e.
  void Answer(const QtSshKexInfo& info, const std::string& hashName, const std::string& e, const GexParams* gex,
              bool withHostKey) {
    datavect<unsigned char> kk;
    basic_ncstring<WCHAR> addInfo;
    ASSERT_TRUE(dh->Agree(View(e), kk, addInfo));
    k = FromVect(kk);
    SshExchangeHashParts parts;
    parts.m_info = &info;
    // Without a host key message an empty host key is hashed, so withHostKey must agree with what
    // is actually sent, or the client's H differs.
    parts.m_hostKey = withHostKey ? View(hostKey) : SeqPtr<unsigned char>();
    // The requested sizes, p and g enter the hash for a group exchange only. Hashing them for a
    // fixed group would give an H the client doesn't compute.
    if (gex) {
      parts.m_gex = gex;
      parts.m_p = View(p);
      parts.m_g = View(g);
    }
    parts.m_client = View(e);
    parts.m_server = View(f);
    parts.m_k = View(k);
    RefPtr<Xe::Hash> hash = Xe::InstanceRef().CreateHashUnkeyed(Wide(hashName).AsSeq());
    datavect<unsigned char> hh;
    ComputeExchangeHash(hash.GetRef(), parts, hh);
    h = FromVect(hh);
    unsigned char m[256];
    SecBuffer bufs[2] = {{static_cast<ULONG>(h.size()), SECBUFFER_DATA, h.data()}, {sizeof m, SECBUFFER_TOKEN, m}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 2, bufs};
    // The MIC covers H, the data buffer, and is written to the token buffer, whose cbBuffer then
    // holds its real length, as used below. 256 bytes are just room for it.
    ASSERT_EQ(MakeSignature(&ctx, 0, &desc, 0), SEC_E_OK);
    mic = std::string(reinterpret_cast<char*>(m), bufs[1].cbBuffer);
  }

  CredHandle cred;
  CtxtHandle ctx;
  bool haveCtx = false;
  RefPtr<Xe::Dh> dh;
  RefPtr<Xe::PkPriv> key;
  // Raw bytes without length prefixes. The generator is 2 in every group used here; k, h and mic
  // stay empty until Answer runs.
  std::string p, g = "\x02", f, hostKey, k, h, mic;
};

// The defaults give an exchange on group 14 that succeeds, with an Ed25519 host key and a
// GSS-error port, so a case sets only what it wants to differ.
struct Case {
  const char* name;
  std::string kex = kGroup14;
  std::string negotiated = "ssh-ed25519";
  bool delegate = false;
  bool withGssErrorPort = true;
  bool withHostKey = true;
  ULONG takeAway = 0;
  GexParams gex;
  std::string groupPrime;  // the group a group exchange answers with; empty: group 14
  // The server's answer to KEXGSS_INIT, from its reply token; empty: the
  // honest HOSTKEY (when withHostKey) and COMPLETE with the token.
  std::function<std::vector<Packet>(Server&, const std::string& token)> answer;
  // expected
  std::string error;
};

// Keeps what a test inspects after the handler is gone: the driver's record, the server's own K
// and H, and the flags the api object recorded.
struct Result {
  kexdriver::Outcome out;
  Server server;
  RefPtr<RecordingApi> api = new RecordingApi;
};

// The payload is f, the MIC and a flag byte, then the token if the flag is 1. Without a token it
// ends at the zero flag.
std::string Complete(const Server& s, const std::string& token, bool withToken = true) {
  return Str(s.f) + Str(s.mic) + (withToken ? std::string(1, '\x01') + Str(token) : std::string(1, '\0'));
}

void RunCase(const Case& c, Result& r) {
  Server& s = r.server;
  r.api->m_takeAway = c.takeAway;
  const bool gexName = c.kex == kGex;
  const std::string hash = Narrow(GssKexHashName(Wide(c.kex).AsSeq()));
  // The group is chosen in three steps, each overriding the one before: a default, the group that
  // belongs to a fixed-group name, then the case's own prime. A group exchange is skipped by the
  // loop, so without groupPrime it keeps the default.
  s.UseGroup(FixedDhGroup(1).m_prime.s_ ? FromVect(FixedDhGroup(1).m_prime) : std::string());
  for (const SshDhKexName& n : GssKexNames())
    if (Narrow(n.m_name) == c.kex && n.m_group != SshDhKexName::kGroupExchange)
      s.UseGroup(FromVect(FixedDhGroup(n.m_group).m_prime));
  if (!c.groupPrime.empty()) s.UseGroup(c.groupPrime);
  kexdriver::Setup setup;
  setup.kex = c.kex;
  setup.negotiatedHostKey = c.negotiated;
  setup.sspiResultPort = new QtOutPort<QtSspiResult>();
  if (c.withGssErrorPort) setup.gssErrorPort = new QtOutPort<QtSshKexGssError>();
  // One copy serves both the factory and the server's hash, so both sides work with the same
  // requested sizes.
  const GexParams gex = c.gex;
  r.out = kexdriver::Run(
      setup,
      [&](RefPtr<QtOutPort<QtSshHostKey>> port) {
        Factory_StrellSshKexSspiClient f(c.delegate, setup.sspiResultPort, Wide(c.kex).AsSeq(), gex,
                                         Text("host/localhost@KRO.TEST"), port, setup.gssErrorPort);
        // Set before the handler is created, so that the handler's calls to the package go through
        // the recorder.
        f.SetApi(r.api);
        return f.CreateHandler(Wide(c.kex).AsSeq());
      },
      [&](const Packet& got, const QtSshKexInfo& info) -> std::vector<Packet> {
        // Only a group exchange sends message 40, the request for a group. The server answers with
        // p and g, and the exchange goes on with message 30 as for a fixed group.
        if (got.type == 40) return {{41, Str(s.p) + Str(s.g)}};
        if (got.type != 30) return {};
        std::string rest = got.payload, token, e;
        // The init message holds the client's token and then e. ReadStr consumes its input, hence
        // the copy of the payload.
        EXPECT_TRUE(ReadStr(rest, token) && ReadStr(rest, e));
        const std::string reply = s.Accept(token);
        // Runs for cases with an answer of their own too, so f and mic are already valid when such
        // a case sends or alters them.
        s.Answer(info, hash, e, gexName ? &gex : nullptr, c.withHostKey);
        if (c.answer) return c.answer(s, reply);
        std::vector<Packet> out;
        if (c.withHostKey) out.push_back({33, Str(s.hostKey)});
        out.push_back({32, Complete(s, reply)});
        return out;
      });
}

class StrellSshKexSspiClientTest : public testing::Test {
 protected:
  // Starting the realm is done once for the suite, not for each test, and its result is only
  // stored here; SetUp reports the realm's reason when it is not ready.
  static void SetUpTestSuite() { g_ready = g_realm.Start(); }
  static void TearDownTestSuite() { g_realm.Stop(); }
  void SetUp() override {
    if (!g_ready) KRO_PEER_MISSING(g_realm.Why());
  }
};

}  // namespace

TEST_F(StrellSshKexSspiClientTest, Exchanges) {
  struct Row {
    const char* name;
    std::string kex;
    std::string negotiated;
    bool withHostKey;
    bool delegate;
    const char* group;
    uint32_t bits;
  };
  // The group column is the name reported with the result. It is empty for the group exchange,
  // where the server picked the group and only its size is known.
  const Row rows[] = {
      {"group 14 with a host key", kGroup14, "ssh-ed25519", true, false, "group 14", 2048},
      {"group 16, delegation", "gss-group16-sha512-toWM5Slw5Ew8Mqkay+al2g==", "ssh-ed25519", true, true, "group 16",
       4096},
      {"group 1 without a host key", "gss-group1-sha1-toWM5Slw5Ew8Mqkay+al2g==", "ssh-ed25519", false, false,
       "group 1", 1024},
      {"group exchange, \"null\" host key", kGex, "", false, false, "", 2048},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Case c;
    c.name = row.name;
    c.kex = row.kex;
    c.negotiated = row.negotiated;
    c.withHostKey = row.withHostKey;
    c.delegate = row.delegate;
    Result r;
    RunCase(c, r);
    // Fatal, so that a failed exchange stops here and shows its error instead of going on to
    // dereference a missing group or context below.
    ASSERT_EQ(r.out.error, "");
    ASSERT_TRUE(r.out.result);
    EXPECT_EQ(r.out.k, r.server.k);
    EXPECT_EQ(r.out.h, r.server.h);
    ASSERT_TRUE(r.out.groupInfo);
    EXPECT_EQ(Narrow(r.out.groupInfo->m_name), row.group);
    EXPECT_EQ(r.out.groupInfo->m_bits, row.bits);
    // Integrity, confidentiality and mutual authentication, and delegation
    // when asked for; the same flags on every call.
    ASSERT_FALSE(r.api->m_req.empty());
    // 0x10012 is integrity 0x10000, confidentiality 0x10 and mutual authentication 0x2; delegation
    // adds 0x1.
    for (ULONG req : r.api->m_req) EXPECT_EQ(req, row.delegate ? 0x10013u : 0x10012u);
    EXPECT_EQ(r.api->m_target, "host/localhost@KRO.TEST");
    // The host key goes to the session as already trusted (the context
    // authenticated the server); without one the session hears nothing.
    EXPECT_EQ(r.out.asked, row.withHostKey);
    if (row.withHostKey) {
      EXPECT_TRUE(r.out.trust);
      EXPECT_EQ(r.out.hostKey, r.server.hostKey);
      EXPECT_EQ(r.out.hostKeyAlg, "ssh-ed25519");
    }
    // The established context goes to the user authentication.
    ASSERT_TRUE(r.out.sspiResult);
    EXPECT_TRUE(r.out.sspiResult->m_ctxComplete);
    EXPECT_TRUE(r.out.sspiResult->IsAttrSet(ISC_RET_MUTUAL_AUTH | ISC_RET_INTEGRITY));
    EXPECT_EQ(Narrow(r.out.sspiResult->Dump(DumpIndent(), false).AsSeq()), "QtSspiResult, complete");
    // A group exchange has to ask for its group first, so it sends 40 and then 30; a fixed group
    // sends 30 alone.
    const std::vector<int> sent = row.kex == kGex ? std::vector<int>{40, 30} : std::vector<int>{30};
    std::vector<int> types;
    for (const Packet& p : r.out.sent) types.push_back(p.type);
    EXPECT_EQ(types, sent);
  }
  const SeqPtr<char> portType = QtOutPort<QtSspiResult>::QtTypeId();
  EXPECT_EQ(std::string(portType.data(), portType.size()), "QtOutPort[QtSspiResult]");
}

TEST_F(StrellSshKexSspiClientTest, Refusals) {
  const std::string who = "7/2 StrellSshKexSspiClient: ";
  std::vector<Case> cases;
  auto add = [&](const char* name, std::string error, std::function<std::vector<Packet>(Server&, const std::string&)> answer) {
    Case c;
    c.name = name;
    c.error = std::move(error);
    c.answer = std::move(answer);
    cases.push_back(c);
  };
  // The reply token as CONTINUE completes the context; a second CONTINUE
  // is out of place.
  add("CONTINUE after the context completed", who + "inappropriate SshMsg.KexGssContinue, security context already complete",
      [](Server&, const std::string& token) { return std::vector<Packet>{{31, Str(token)}, {31, Str(token)}}; });
  // The first message completes the context with the real token, so the token carried again in
  // COMPLETE is one too many.
  add("COMPLETE with a token after the context completed",
      who + "received SshMsg.KexGssComplete with output token when security context already complete",
      [](Server& s, const std::string& token) { return std::vector<Packet>{{31, Str(token)}, {32, Complete(s, token)}}; });
  // The flag byte is zero, while the client's context still waits for the server's token.
  add("COMPLETE without a token before the context completed",
      who + "received SshMsg.KexGssComplete without output token when security context not yet complete",
      [](Server& s, const std::string& token) { return std::vector<Packet>{{32, Complete(s, token, false)}}; });
  // The same key twice: the repetition is refused even though nothing in it changed.
  add("a second HOSTKEY", who + "SshMsg.KexGssHostKey already received during this key exchange",
      [](Server& s, const std::string&) { return std::vector<Packet>{{33, Str(s.hostKey)}, {33, Str(s.hostKey)}}; });
  add("a MIC over another hash", "7/3 StrellSshKexSspiClient: MIC verification failed",
      [](Server& s, const std::string& token) {
        // Flips one bit of the finished MIC. The server is passed by reference, so Complete picks
        // up the damaged value.
        s.mic[s.mic.size() - 1] ^= 1;
        return std::vector<Packet>{{33, Str(s.hostKey)}, {32, Complete(s, token)}};
      });
  add("f longer than p + 1", who + "error decoding m_f in SshMsg.KexGssComplete",
      [](Server& s, const std::string& token) {
        // The prime of group 14 takes 256 bytes, or 257 with a leading zero byte, so 259 is over
        // the limit of one more either way.
        s.f = std::string(259, '\x01');
        return std::vector<Packet>{{32, Complete(s, token)}};
      });
  add("COMPLETE without the flag", who + "error decoding 'haveOutputToken' in SshMsg.KexGssComplete",
      [](Server& s, const std::string&) { return std::vector<Packet>{{32, Str(s.f) + Str(s.mic)}}; });
  // 0x10000 is 65536 bytes, one above the limit.
  add("a token over 0xFFFF bytes", who + "error decoding token in SshMsg.KexGssContinue",
      [](Server&, const std::string&) { return std::vector<Packet>{{31, Str(std::string(0x10000, 't'))}}; });
  add("another message", who + "unexpected message SshMsg.Kex41, expecting SshMsg.KexGssHostKey/KexGssContinue/KexGssError/KexGssComplete",
      [](Server&, const std::string&) { return std::vector<Packet>{{41, ""}}; });
  {
    Case c;
    c.name = "HOSTKEY with \"null\" negotiated";
    // No answer is set, so the honest reply is sent. It still starts with a host key, which an
    // exchange that negotiated none must refuse.
    c.negotiated = "";
    c.error = who + "SshMsg.KexGssHostKey received, but the negotiated host key algorithm is 'null'";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "HOSTKEY without the negotiated algorithm";
    c.negotiated = "rsa-sha2-256";
    c.error = who + "invalid host key algorithm in SshMsg.KexGssHostKey";
    cases.push_back(c);
  }
  {
    // The context completes, but without mutual authentication: refused
    // although the MIC would verify.
    Case c;
    c.name = "no mutual authentication";
    // Only this bit is hidden from the handler. The server accepts the token as usual and its MIC
    // is valid, so the refusal can come only from the attribute check.
    c.takeAway = ISC_RET_MUTUAL_AUTH;
    c.error = "7/3 StrellSshKexSspiClient: mutual authentication not established";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "no integrity";
    c.takeAway = ISC_RET_INTEGRITY;
    c.error = "7/3 StrellSshKexSspiClient: integrity protection not available";
    cases.push_back(c);
  }
  {
    // The group of a GSS group exchange must lie in the requested range.
    Case c;
    c.name = "GSS group out of range";
    c.kex = kGex;
    // A 1024-bit prime, below the lower bound of 2047. It arrives in message 41, before the client
    // has sent any token.
    c.groupPrime = FromVect(FixedDhGroup(0).m_prime);
    c.error = who + "a Diffie-Hellman group between 2047 and 4096 bits was requested, but the server sent a group of "
                    "1024 bits";
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    RunCase(c, r);
    EXPECT_EQ(r.out.error, c.error);
    EXPECT_FALSE(r.out.result);
    // Several of these cases send a valid host key before the failure. The session must still hear
    // nothing of it, and no context may reach the user authentication.
    EXPECT_FALSE(r.out.asked);
    EXPECT_FALSE(r.out.sspiResult);
  }
}

TEST_F(StrellSshKexSspiClientTest, GssErrorForwardedOrIgnored) {
  // Major status, minor status, message and language tag, in the order the handler decodes them.
  const std::string error = U32(0xD0000) + U32(7) + Str("no \xc3\xa9 credential") + Str("en");
  for (bool port : {true, false}) {
    SCOPED_TRACE(port ? "with a GSS-error port" : "without");
    Case c;
    c.name = "error";
    c.withGssErrorPort = port;
    c.answer = [&](Server& s, const std::string& token) {
      // The error comes ahead of an otherwise honest reply, so the exchange can still finish.
      return std::vector<Packet>{{34, error}, {33, Str(s.hostKey)}, {32, Complete(s, token)}};
    };
    Result r;
    RunCase(c, r);
    // The exchange goes on either way.
    EXPECT_EQ(r.out.error, "");
    EXPECT_TRUE(r.out.result);
    ASSERT_EQ(r.out.gssErrors.size(), port ? 1u : 0u);
    if (port) {
      EXPECT_EQ(r.out.gssErrors[0]->m_majorStatus, 0xD0000u);
      EXPECT_EQ(r.out.gssErrors[0]->m_minorStatus, 7u);
      // The text is 16 bytes in UTF-8, but é takes two of them, which leaves 15 units after
      // decoding.
      EXPECT_EQ(r.out.gssErrors[0]->m_messageUnsanitized->AsSeq().size(), 15u);  // é is one unit
      EXPECT_EQ(Narrow(r.out.gssErrors[0]->m_langTagUnsanitized), "en");
    }
  }
  // A language tag over 255 bytes does not decode.
  Case c;
  c.name = "long tag";
  c.answer = [&](Server&, const std::string&) {
    // The tag has 256 bytes, one over the limit; the fields before it are well formed, so decoding
    // gets as far as the tag.
    return std::vector<Packet>{{34, U32(1) + U32(2) + Str("m") + Str(std::string(256, 'a'))}};
  };
  Result r;
  RunCase(c, r);
  EXPECT_EQ(r.out.error, "7/2 StrellSshKexSspiClient: error decoding language tag in SshMsg.KexGssError");
}

// Uses no fixture: no exchange runs here, so these checks work without the realm.
TEST(StrellSshKexSspiClient, FactoryAndNames) {
  Factory_StrellSshKexSspiClient f(false, RefPtr<QtOutPort<QtSspiResult>>(), Wide(kGroup14 + "," + kGex).AsSeq(),
                                   GexParams(), Text("host/localhost"), RefPtr<QtOutPort<QtSshHostKey>>(new QtOutPort<QtSshHostKey>()),
                                   RefPtr<QtOutPort<QtSshKexGssError>>());
  EXPECT_TRUE(f.AllowsNullHostKey());
  EXPECT_TRUE(f.IsUsable());
  EXPECT_EQ(f.ProtocolSide(), 1);
  OwnPtr<StrellSshKexHandler> h = f.CreateHandler(Wide(kGex).AsSeq());
  // The group exchange name selects SHA-1, whose digest is 20 bytes.
  EXPECT_EQ(h->CreateHash()->DigestSize(), 20u);
  try {
    // This name is not in the list the factory was built with. If nothing is thrown, ADD_FAILURE
    // marks the test as failed; an exception of another type would pass the catch and fail it too.
    f.CreateHandler(u"gss-nistp384-sha384-toWM5Slw5Ew8Mqkay+al2g==");
    ADD_FAILURE() << "no exception";
  } catch (const WException& e) {
    EXPECT_EQ(Narrow(e.GetDescription()), "Factory_StrellSshKexDh: unexpected key exchange algorithm");
  }
  // The record's attributes may be asked only of a complete context.
  QtSspiResult incomplete;
  // A default-made record has no completed context, so asking for its attributes throws instead of
  // answering false.
  EXPECT_ANY_THROW(incomplete.IsAttrSet(ISC_RET_MUTUAL_AUTH));
  EXPECT_EQ(Narrow(incomplete.Dump(DumpIndent(), false).AsSeq()), "QtSspiResult, incomplete");
}
