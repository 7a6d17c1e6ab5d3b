// The authentication method objects: secrets kept scrambled and copied as
// the clones need them, the description texts, the automatic key method's
// order of candidates and its walk to the next key, and the GSSAPI
// mechanisms that follow the security packages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/connection/SshClientAuth.h"
#include "ssh/connection/SshSspi.h"

using namespace SshClient;

namespace {

// Keeps the low byte of each character, which is enough for the ASCII texts compared here. The
// password with a non-ASCII letter is therefore checked by length and by character instead.
std::string N(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}
std::string N(const basic_ncstring<WCHAR>& w) { return N(w.AsSeq()); }

// Reads two digits per byte, so "0b" becomes 11. A single digit left at the end is ignored, and
// std::stoi throws if a pair does not start with a hex digit.
datavect<unsigned char> FromHex(const std::string& h) {
  datavect<unsigned char> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

// Two real Ed25519 public keys.
const char* kKeyA = "0000000b7373682d65643235353139000000203fc0f03940a087c3b38a860dbd62f74f5736cb611366042e6eb0777382f50ddf";
const char* kKeyB = "0000000b7373682d6564323535313900000020c5501b3e14d14a66c1d8306e888c400e9f5c5b92b93c3f9c4ae63deba1731c76";

// Fills in the public blob and the passphrase flag only. That is enough to order, compare and
// describe a key, but there is no private part to sign with.
RefPtr<SshKeys::Keypair> Keypair(const char* hex, bool protectedByPassphrase) {
  RefPtr<SshKeys::Keypair> k(new SshKeys::Keypair);
  k->m_publicKey = FromHex(hex);
  k->m_bPassphraseProtected = protectedByPassphrase;
  return k;
}

// Location 0 is described as Profile, 1 as Global and the others used here as Parameter. pkOk
// marks the key as accepted by the server and belongs to the method; the passphrase flag belongs
// to the keypair.
RefPtr<PkKeypairAuth> KeypairMethod(uint32_t location, uint32_t slot, const char* hex, bool pkOk, bool needsPassphrase) {
  return RefPtr<PkKeypairAuth>(new PkKeypairAuth({location, slot}, Keypair(hex, needsPassphrase), pkOk));
}

RefPtr<PkAgentAuth> AgentMethod(uint32_t agent, uint32_t nr, const char* hex, bool pkOk) {
  // A named local, because the ClientKey is built from a pointer into these bytes and they must
  // last until its constructor returns.
  const datavect<unsigned char> blob = FromHex(hex);
  RefPtr<PkAgentAuth> m(new PkAgentAuth({agent, nr}, RefPtr<SshKeys::ClientKey>(new SshKeys::ClientKey(
                                                          SeqPtr<unsigned char>(blob.p_, blob.size()), u"agent key"))));
  m->m_pkOk = pkOk;
  return m;
}

std::vector<std::string> Described(const PkAutoAuth& a) {
  std::vector<std::string> out;
  for (const auto& c : a.m_candidates) out.push_back(N(c->Describe()));
  return out;
}

TEST(SshClientAuth, PasswordsAndTheirClones) {
  RefPtr<PwdAuth> p(new PwdAuth);
  p->SetPassword(SeqPtr<WCHAR>(u""));
  // An empty password is still a password: m_passwordSet tells it apart from none given, while the
  // stored block reports itself empty.
  EXPECT_TRUE(p->m_passwordSet);
  EXPECT_TRUE(p->m_password.Empty());
  // Starts with text in it, so the check fails if GetPassword leaves the string alone or appends
  // to it.
  basic_ncstring<WCHAR> out(u"stale");
  p->GetPassword(out);
  EXPECT_EQ(N(out), "");

  p->SetPassword(SeqPtr<WCHAR>(u"old \u00e4"));
  EXPECT_FALSE(p->m_password.Empty());
  // Held scrambled: the UTF-8 bytes do not stand in the block.
  const std::string held(reinterpret_cast<const char*>(p->m_password.m_crypt.p_), p->m_password.m_crypt.size());
  EXPECT_EQ(held.find("old"), std::string::npos);
  p->GetPassword(out);
  // Five characters, though the text takes six bytes in UTF-8: a conversion that gave one
  // character per byte would return six.
  EXPECT_EQ(out.AsSeq().size(), 5u);
  EXPECT_EQ(out.AsSeq()[4], u'\u00e4');

  // A clone after a change request carries the new password.
  p->m_changePassword = true;
  // A value other than the 1 expected of the clone, so that the reset shows.
  p->m_kbdiPwdPolicy = 2;
  p->m_newPassword.SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>("new"), 3), u"test");
  RefPtr<Auth> c = p->Clone();
  auto* pc = dynamic_cast<PwdAuth*>(c.Get());
  ASSERT_NE(pc, nullptr);
  EXPECT_NE(pc, p.Get());
  pc->GetPassword(out);
  EXPECT_EQ(N(out), "new");
  EXPECT_FALSE(pc->m_kbdiFallback);
  // The clone is a plain password attempt: the new password has become its password, and the
  // change flag and the policy do not carry over.
  EXPECT_FALSE(pc->m_changePassword);
  EXPECT_EQ(pc->m_kbdiPwdPolicy, 1);

  // Carried over to keyboard-interactive, and answered by itself.
  p->m_changePassword = false;
  // Clone left p itself alone, so with the change flag cleared this copies the old password, the
  // five characters checked below.
  RefPtr<KbdiPwdAuth> k(new KbdiPwdAuth(*p.Get()));
  EXPECT_EQ(N(k->Describe()), "password/kbdi");
  EXPECT_TRUE(k->IsPasswordOverKbdi());
  // Still a password over keyboard-interactive, but it gives its description as plain
  // keyboard-interactive, unlike the method it is made from.
  RefPtr<KbdiPwdAuth_AutoPwdResponse> a(new KbdiPwdAuth_AutoPwdResponse(*k.Get()));
  EXPECT_TRUE(a->IsPasswordOverKbdi());
  EXPECT_EQ(N(a->Describe()), "keyboard-interactive");
  EXPECT_TRUE(a->GetInfoResponse(0, out));
  EXPECT_EQ(out.AsSeq().size(), 5u);
  // It has one answer, the password for prompt 0; for a second prompt it reports that it has none.
  EXPECT_FALSE(a->GetInfoResponse(1, out));
  // The clone starts the exchange over: it keeps the password but neither the resume flag nor
  // earlier responses.
  RefPtr<Auth> ac = a->Clone();
  auto* kc = dynamic_cast<KbdiPwdAuth*>(ac.Get());
  ASSERT_NE(kc, nullptr);
  EXPECT_FALSE(kc->m_resume);
  EXPECT_TRUE(kc->m_responses.empty());
  kc->GetPassword(out);
  EXPECT_EQ(out.AsSeq().size(), 5u);
}

TEST(SshClientAuth, Descriptions) {
  // The name is the SSH method name and is the same for all key methods; the description also
  // tells where the key comes from. Location 7 and agent 5 show that numbers without a name of
  // their own fall to Parameter and PuTTY.
  struct Case {
    RefPtr<Auth> method;
    const char* name;
    const char* description;
  } cases[] = {
      {RefPtr<Auth>(new NoneAuth), "none", "none"},
      {RefPtr<Auth>(new PwdAuth), "password", "password"},
      {RefPtr<Auth>(new KbdiAuth), "keyboard-interactive", "keyboard-interactive"},
      {RefPtr<Auth>(new GkexAuth), "gssapi-keyex", "gssapi-keyex"},
      {RefPtr<Auth>(KeypairMethod(1, 2, kKeyA, false, false).Get()), "publickey", "publickey - Global 2"},
      {RefPtr<Auth>(KeypairMethod(0, 0, kKeyA, false, false).Get()), "publickey", "publickey - Profile 0"},
      {RefPtr<Auth>(KeypairMethod(7, 3, kKeyA, false, false).Get()), "publickey", "publickey - Parameter 3"},
      {RefPtr<Auth>(AgentMethod(0, 1, kKeyA, false).Get()), "publickey", "publickey - OpenSSH 1"},
      {RefPtr<Auth>(AgentMethod(5, 1, kKeyA, false).Get()), "publickey", "publickey - PuTTY 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(N(c.method->GetMethodName()), c.name);
    EXPECT_EQ(N(c.method->Describe()), c.description);
  }
  GmicAuth::Error e;
  e.m_majorStatus = 851968;
  // Above 2147483647, so it would print as a negative number if the status were treated as signed.
  e.m_minorStatus = 2529639053u;
  EXPECT_EQ(N(DescribeGssApiError(e)), "GSSAPI error received. Major status: 851968, minor status: 2529639053.");
  // The message brings its own full stop, and the whole text must still end with just one.
  e.m_message = SeqPtr<WCHAR>(u"No credentials cache found.");
  EXPECT_EQ(N(DescribeGssApiError(e)),
            "GSSAPI error received. Major status: 851968, minor status: 2529639053, message: No credentials cache "
            "found.");
  Oid oid;
  oid.FromStr(u"1.3.6.1.5.5.2");
  // A mechanism without a known name is written as its numbers, and an empty one as "(null)".
  EXPECT_EQ(N(DescribeGssMechOid(oid)), "(1,3,6,1,5,5,2)");
  EXPECT_EQ(N(DescribeGssMechOid(KerberosOid())), "Kerberos");
  EXPECT_EQ(N(DescribeGssMechOid(NtlmOid())), "NTLM");
  EXPECT_EQ(N(DescribeGssMechOid(Oid())), "(null)");
  EXPECT_EQ(N(DescribeRemainingMethods(u"publickey,password")), "Remaining authentication methods: 'publickey,password'.");
  EXPECT_EQ(N(DescribeRemainingMethods(u"")), "No authentication methods remaining.");
}

// The constructor merges keypairs and agent keys into one candidate list, and each case checks
// that list. In the fourth case Profile 1 is accepted but locked and drops out, the agent's key
// needs no passphrase and goes first, and the locked Profile 2 follows. A key found in both places
// gives one candidate, not two.
TEST(SshClientAuth, AutoKeyOrder) {
  struct Case {
    const char* name;
    std::vector<RefPtr<PkKeypairAuth>> keypairs;
    std::vector<RefPtr<PkAgentAuth>> agents;
    std::vector<std::string> want;
  } cases[] = {
      {"accepted keys first, settings before profile before global, agents after usable keypairs",
       {KeypairMethod(1, 1, kKeyA, false, false), KeypairMethod(2, 4, kKeyB, true, false)},
       {},
       {"publickey - Parameter 4", "publickey - Global 1"}},
      {"a usable keypair and the same key in an agent: the keypair",
       {KeypairMethod(1, 1, kKeyA, false, false)},
       {AgentMethod(0, 0, kKeyA, false)},
       {"publickey - Global 1"}},
      {"a keypair needing its passphrase and the same key in an agent: the agent's",
       {KeypairMethod(1, 1, kKeyA, false, true)},
       {AgentMethod(0, 0, kKeyA, false)},
       {"publickey - OpenSSH 0"}},
      {"accepted but locked keypairs are no candidates; locked ones come last",
       {KeypairMethod(0, 1, kKeyA, true, true), KeypairMethod(0, 2, kKeyB, false, true)},
       {AgentMethod(1, 0, kKeyA, false)},
       {"publickey - PuTTY 0", "publickey - Profile 2"}},
      {"OpenSSH agent before PuTTY agent", {}, {AgentMethod(1, 0, kKeyA, false), AgentMethod(0, 3, kKeyB, false)},
       {"publickey - OpenSSH 3", "publickey - PuTTY 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PkAutoAuth a(c.keypairs, c.agents);
    EXPECT_EQ(Described(a), c.want);
    EXPECT_FALSE(a.m_started);
    // Before the walk starts there is no current key, so there is nothing to clone and the result
    // is null.
    EXPECT_EQ(a.Clone().Get(), nullptr);
    EXPECT_EQ(N(a.Describe()), "publickey - Auto");
  }
}

// Accepts the keys whose public blob is not the one refused.
class Chooser : public KeyAlgorithmChooser {
 public:
  explicit Chooser(const char* refusedHex) : m_refused(FromHex(refusedHex)) {}
  // An empty result means that the key has no usable algorithm, and the walk passes over it. The
  // agent flag plays no part here.
  basic_ncstring<WCHAR> ChooseKeyAlgorithm(const PublicKey& key, bool) override {
    const datavect<unsigned char> blob = key.GetPublicKeyBlob();
    // The sizes are compared first because std::equal reads as many bytes from m_refused as the
    // blob has.
    if (blob.size() == m_refused.size() && std::equal(blob.p_, blob.p_ + blob.size(), m_refused.p_))
      return basic_ncstring<WCHAR>();
    return basic_ncstring<WCHAR>(u"ssh-ed25519");
  }
  datavect<unsigned char> m_refused;
};

TEST(SshClientAuth, AutoKeyWalk) {
  RefPtr<PkAutoAuth> a(new PkAutoAuth(
      {KeypairMethod(1, 1, kKeyA, false, false), KeypairMethod(1, 2, kKeyB, false, false)}, {}));
  Chooser refuseA(kKeyA);
  // The first step starts at candidate 0, key A. The chooser refuses it, so the walk goes straight
  // on to key B in slot 2 and returns a new, started method.
  RefPtr<PkAutoAuth> n = a->Next(refuseA);
  ASSERT_NE(n.Get(), nullptr);
  EXPECT_TRUE(n->m_started);
  // Once started, the description is that of the current key and no longer "Auto".
  EXPECT_EQ(N(n->Describe()), "publickey - Global 2");
  EXPECT_EQ(N(n->CurrentCandidate()->m_algorithm), "ssh-ed25519");
  // The original keeps its candidates unchanged.
  EXPECT_TRUE(a->m_candidates[1]->m_algorithm.empty());
  // Key B was the last candidate, so the walk ends with null.
  EXPECT_EQ(n->Next(refuseA).Get(), nullptr);
  // The started method's clone is its current key's clone.
  RefPtr<Auth> c = n->Clone();
  ASSERT_NE(c.Get(), nullptr);
  EXPECT_EQ(N(c->Describe()), "publickey - Global 2");

  // Puts another method in the place of the current key without going back to the unstarted state.
  RefPtr<PkAutoAuth> r = n->ReplaceCurrent(RefPtr<PkBaseAuth>(KeypairMethod(0, 9, kKeyA, true, false).Get()));
  EXPECT_TRUE(r->m_started);
  EXPECT_EQ(N(r->Describe()), "publickey - Profile 9");
}

TEST(SshClientAuth, GssMechanismsFollowThePackages) {
  struct Case {
    uint32_t flags;
    std::vector<std::string> want;
  } cases[] = {
      {kSspiProbed, {}},
      {kSspiProbed | kSspiKerberos, {"Kerberos"}},
      {kSspiProbed | kSspiNtlm, {"NTLM"}},
      {kSspiProbed | kSspiKerberos | kSspiNtlm, {"Kerberos", "NTLM"}},
  };
  for (const Case& c : cases) {
    // Must come before the GmicAuth below, whose mechanism list follows the flags in force.
    SetSecurityPackageFlagsForTest(c.flags);
    RefPtr<GmicAuth> g(new GmicAuth(0, 1));
    std::vector<std::string> got;
    for (const Oid& o : g->m_mechanisms) got.push_back(N(DescribeGssMechOid(o)));
    EXPECT_EQ(got, c.want) << c.flags;
    EXPECT_EQ(IsGssMechAvailable(NtlmOid()), (c.flags & kSspiNtlm) != 0);
    // Set only to show that the clone drops the old error while it keeps the delegate value 1
    // given to the constructor.
    g->m_error = RefPtr<GmicAuth::Error>(new GmicAuth::Error);
    RefPtr<Auth> clone = g->Clone();
    auto* gc = dynamic_cast<GmicAuth*>(clone.Get());
    EXPECT_EQ(gc->m_error.Get(), nullptr);
    EXPECT_EQ(gc->m_delegate, 1);
  }
  // Puts the flags back for other tests. The checks in the loop are all EXPECT, so a failed one
  // does not keep the test from getting here.
  SetSecurityPackageFlagsForTest(0);
}

}  // namespace
