/*
 * Implements the authentication attempts of a client: password, keyboard-interactive, a key from a
 * key pair or an agent, an automatic run through several keys, and GSSAPI. Secrets stay scrambled
 * in SecretBlocks and pass through Store, Load and Copy, for which an empty block means an empty
 * secret. Clone prepares a fresh attempt without the results of the earlier exchange, while the
 * copy constructors of the key and keyboard-interactive classes keep them. PkAutoAuth orders its
 * candidates once; Next and ReplaceCurrent return new objects and leave the old one unchanged.
 */
#include "ssh/connection/SshClientAuth.h"

#include <set>

#include "base/TextConv.h"
#include "framework/TextSanitizer.h"
#include "ssh/connection/SshSspi.h"

namespace SshClient {

namespace {

ncwstring Decimal(uint64_t v) {
  // Room enough for the longest value, 18446744073709551615 with its 20 digits.
  WCHAR buf[24];
  const uint64_t n = NumToWideText(v, buf, 10, 0, false);
  return ncwstring(SeqPtr<WCHAR>(buf, n));
}

// Stores UTF-8 bytes scrambled; an empty text leaves the block empty.
void Store(SecretBlock& block, SeqPtr<unsigned char> utf8, SeqPtr<WCHAR> failure) {
  if (utf8.empty()) {
    block.m_crypt.clear();
    return;
  }
  OpCx cx;
  if (!block.CBB_SetCryptFromPlain(utf8.data(), utf8.size(), cx)) throw CryptBlockError(failure, cx);
}

void StoreText(SecretBlock& block, SeqPtr<WCHAR> text, SeqPtr<WCHAR> failure) {
  basic_ncstring<char> utf8;
  // Text that cannot be converted throws before the block is touched, so the previous secret stays
  // in place.
  if (!Utf16ToUtf8(text, utf8)) throw W2NException();
  Store(block, SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size()), failure);
}

// The block's text: empty without unscrambling when the block is empty.
void Load(SecretBlock& block, basic_ncstring<WCHAR>& out, SeqPtr<WCHAR> failure) {
  // Cleared first, so that a failed decryption leaves an empty text and not a stale one.
  out.clear();
  if (block.Empty()) return;
  datavect<unsigned char> plain;
  OpCx cx;
  if (!block.TryGetPlainFromCrypt(plain, cx)) throw CryptBlockError(failure, cx);
  if (!Utf8ToUtf16(SeqPtr<char>(reinterpret_cast<const char*>(plain.p_), plain.size()), out)) throw N2WException();
}

void Copy(SecretBlock& to, SecretBlock& from) {
  // An empty source has to clear the target as well, or the target would keep its old secret.
  if (from.Empty())
    to.m_crypt.clear();
  else
    to = from;
}

const WCHAR* LocationText(uint32_t location) {
  return location == 0 ? u"Profile" : location == 1 ? u"Global" : u"Parameter";
}

}  // namespace

// --- password ------------------------------------------------------------------

RefPtr<Auth> PwdAuth::Clone() {
  // The clone carries the password that counts from now on, which is the new one if this attempt
  // was changing it. It starts from a new object, so the change itself is not copied, and it marks
  // the password as set even if the block is empty.
  RefPtr<PwdAuth> c(new PwdAuth);
  c->m_kbdiFallback = false;
  c->m_passwordSet = true;
  Copy(c->m_password, m_changePassword ? m_newPassword : m_password);
  return RefPtr<Auth>(c.Get());
}

void PwdAuth::SetPassword(SeqPtr<WCHAR> password) {
  StoreText(m_password, password, u"SshClient::PwdAuth::SetPassword: failed to encrypt the password:\n");
  // Set only after the store has succeeded. The flag, not the block, tells an empty password from
  // none, since both leave the block empty.
  m_passwordSet = true;
}
void PwdAuth::SetPassword(SeqPtr<unsigned char> utf8) {
  Store(m_password, utf8, u"SshClient::PwdAuth::SetPassword: failed to encrypt the password:\n");
  m_passwordSet = true;
}
void PwdAuth::GetPassword(basic_ncstring<WCHAR>& out) {
  Load(m_password, out, u"SshClient::PwdAuth::GetPassword: failed to decrypt the password:\n");
}

// --- keyboard-interactive ---------------------------------------------------------

KbdiAuth::KbdiAuth(const KbdiAuth& x) : RefCountable(), Auth(), m_resume(x.m_resume), m_submethods(x.m_submethods) {
  // Indexing creates the entry even for an empty response, so GetInfoResponse still reports that
  // prompt as answered. The const_cast is there because Copy takes its source by non-const
  // reference.
  for (auto& r : const_cast<KbdiAuth&>(x).m_responses) Copy(m_responses[r.first], r.second);
}

KbdiAuth::~KbdiAuth() { m_submethods.clear(); }

// Only the submethods carry over; stored responses belong to prompts of the earlier exchange.
RefPtr<Auth> KbdiAuth::Clone() { return RefPtr<Auth>(new KbdiAuth(m_submethods.AsSeq())); }

bool KbdiAuth::GetInfoResponse(uint32_t promptIndex, basic_ncstring<WCHAR>& out) {
  auto it = m_responses.find(promptIndex);
  // False means that no answer is stored, and out is left alone; a stored empty answer gives true
  // and an empty text.
  if (it == m_responses.end()) return false;
  Load(it->second, out, u"SshClient::KbdiAuth::GetInfoResponse: failed to decrypt the response:\n");
  return true;
}

KbdiPwdAuth::KbdiPwdAuth(PwdAuth& pwd) : m_passwordSet(pwd.m_passwordSet), m_kbdiPwdPolicy(pwd.m_kbdiPwdPolicy) {
  Copy(m_password, pwd.m_password);
}

KbdiPwdAuth::KbdiPwdAuth(KbdiPwdAuth& x)
    : RefCountable(), KbdiAuth(x), m_passwordSet(x.m_passwordSet), m_kbdiPwdPolicy(x.m_kbdiPwdPolicy) {
  Copy(m_password, x.m_password);
}

basic_ncstring<WCHAR> KbdiPwdAuth::Describe() const {
  return basic_ncstring<WCHAR>(m_resume ? SeqPtr<WCHAR>(u"keyboard-interactive") : SeqPtr<WCHAR>(u"password/kbdi"));
}

RefPtr<Auth> KbdiPwdAuth::Clone() {
  // Starts from a new object because the copy constructor would also bring along m_resume and the
  // stored responses.
  RefPtr<KbdiPwdAuth> c(new KbdiPwdAuth);
  c->m_passwordSet = m_passwordSet;
  c->m_kbdiPwdPolicy = m_kbdiPwdPolicy;
  Copy(c->m_password, m_password);
  return RefPtr<Auth>(c.Get());
}

void KbdiPwdAuth::SetPassword(SeqPtr<WCHAR> password) {
  StoreText(m_password, password, u"SshClient::KbdiPwdAuth::SetPassword: failed to encrypt the password:\n");
  m_passwordSet = true;
}
void KbdiPwdAuth::SetPassword(SeqPtr<unsigned char> utf8) {
  Store(m_password, utf8, u"SshClient::KbdiPwdAuth::SetPassword: failed to encrypt the password:\n");
  m_passwordSet = true;
}
void KbdiPwdAuth::GetPassword(basic_ncstring<WCHAR>& out) {
  Load(m_password, out, u"SshClient::KbdiPwdAuth::GetPassword: failed to decrypt the password:\n");
}

// Turns a password into the answer for a running exchange. The password is stored twice: in
// m_password, and as the response to prompt 0, where GetInfoResponse finds it. Any other prompt
// index has no answer, and m_resume makes Describe give the plain method name.
KbdiPwdAuth_AutoPwdResponse::KbdiPwdAuth_AutoPwdResponse(KbdiPwdAuth& source) {
  m_passwordSet = source.m_passwordSet;
  m_kbdiPwdPolicy = source.m_kbdiPwdPolicy;
  Copy(m_password, source.m_password);
  m_resume = true;
  Copy(m_responses[0], source.m_password);
}

// --- public keys -------------------------------------------------------------------

PkKeypairAuth::PkKeypairAuth(Source source, const RefPtr<SshKeys::Keypair>& keypair, bool pkOk)
    : m_source(source), m_keypair(keypair) {
  m_pkOk = pkOk;
}

PkKeypairAuth::PkKeypairAuth(const PkKeypairAuth& x)
    : RefCountable(), PkBaseAuth(), m_source(x.m_source), m_keypair(x.m_keypair) {
  // The key pair is shared, not duplicated, so a passphrase accepted on it counts for every
  // attempt that holds the same pair.
  m_pkOk = x.m_pkOk;
  m_algorithm = x.m_algorithm;
}

basic_ncstring<WCHAR> PkKeypairAuth::Describe() const {
  basic_ncstring<WCHAR> t(u"publickey - ");
  t.append(LocationText(m_source.m_location));
  t.append(u" ");
  t.append(Decimal(m_source.m_slot).AsSeq());
  return t;
}

RefPtr<Auth> PkKeypairAuth::Clone() {
  RefPtr<PkKeypairAuth> c(new PkKeypairAuth(*this));
  // Unlike the copy constructor, a clone drops the earlier acceptance and the chosen algorithm, so
  // that both are settled anew.
  c->m_pkOk = false;
  c->m_algorithm.clear();
  return RefPtr<Auth>(c.Get());
}

bool PkKeypairAuth::PrivateKeyUsable() const {
  const SshKeys::Keypair& k = *m_keypair.Get();
  // True if the key is unprotected, its passphrase was already accepted, or one is cached; the
  // cached passphrase is not tried here.
  return !k.m_bPassphraseProtected || k.m_passphraseOk || k.HasCachedPassphrase();
}

PkAgentAuth::PkAgentAuth(Source source, const RefPtr<SshKeys::ClientKey>& key) : m_source(source), m_key(key) {}

PkAgentAuth::PkAgentAuth(const PkAgentAuth& x) : RefCountable(), PkBaseAuth(), m_source(x.m_source), m_key(x.m_key) {
  m_pkOk = x.m_pkOk;
  m_algorithm = x.m_algorithm;
}

basic_ncstring<WCHAR> PkAgentAuth::Describe() const {
  basic_ncstring<WCHAR> t(u"publickey - ");
  t.append(m_source.m_agent == 0 ? u"OpenSSH" : u"PuTTY");
  t.append(u" ");
  t.append(Decimal(m_source.m_keyNr).AsSeq());
  return t;
}

RefPtr<Auth> PkAgentAuth::Clone() {
  RefPtr<PkAgentAuth> c(new PkAgentAuth(*this));
  c->m_pkOk = false;
  c->m_algorithm.clear();
  return RefPtr<Auth>(c.Get());
}

// Pass 1 takes keys with m_pkOk, pass 0 those without. Within a pass, usable key pairs go by
// location (Parameter, Profile, Global), followed by agent keys, OpenSSH before PuTTY. Locked
// pairs without m_pkOk come at the very end. So a usable Global pair with m_pkOk goes before a
// Parameter pair without it.
PkAutoAuth::PkAutoAuth(const std::vector<RefPtr<PkKeypairAuth>>& keypairs,
                       const std::vector<RefPtr<PkAgentAuth>>& agentKeys) {
  // Keyed by public key blob: a key found both in a profile and in an agent is tried once, at the
  // earlier of its places.
  std::set<std::basic_string<unsigned char>> seen;
  auto add = [&](PkBaseAuth* copy) {
    const datavect<unsigned char> blob = copy->GetKey().GetPublicKeyBlob();
    RefPtr<PkBaseAuth> held(copy);
    // held already owns the copy, so returning here frees a duplicate.
    if (!seen.insert(std::basic_string<unsigned char>(blob.p_, blob.size())).second) return;
    m_candidates.push_back(held);
  };
  const uint32_t locations[] = {2, 0, 1};
  for (int pass = 1; pass >= 0; --pass) {
    for (uint32_t loc : locations)
      for (const auto& k : keypairs)
        if (k->m_source.m_location == loc && k->m_pkOk == (pass == 1) && k->PrivateKeyUsable())
          add(new PkKeypairAuth(*k.Get()));
    for (uint32_t agent : {0u, 1u})
      for (const auto& a : agentKeys)
        if ((a->m_source.m_agent == 0) == (agent == 0) && a->m_pkOk == (pass == 1)) add(new PkAgentAuth(*a.Get()));
    if (pass == 0)
      for (uint32_t loc : locations)
        for (const auto& k : keypairs)
          if (k->m_source.m_location == loc && !k->m_pkOk && !k->PrivateKeyUsable())
            add(new PkKeypairAuth(*k.Get()));
  }
}

basic_ncstring<WCHAR> PkAutoAuth::Describe() const {
  if (m_started && !m_candidates.empty()) return m_candidates.front()->Describe();
  return basic_ncstring<WCHAR>(u"publickey - Auto");
}

RefPtr<Auth> PkAutoAuth::Clone() {
  if (m_started && !m_candidates.empty()) return m_candidates.front()->Clone();
  // Null when no candidate is current, that is before Next has started the run; callers must check
  // for it.
  return RefPtr<Auth>();
}

RefPtr<PkBaseAuth> PkAutoAuth::CurrentCandidate() const {
  return m_started && !m_candidates.empty() ? m_candidates.front() : RefPtr<PkBaseAuth>();
}

// Returns a run whose first candidate is the next to try, or null when none is left. Once started,
// index 0 is the current candidate and is passed over; before that it is eligible itself.
// Candidates for which the chooser finds no algorithm are dropped: from a started run of keys 1, 2
// and 3, with none for key 2, the result holds key 3 alone.
RefPtr<PkAutoAuth> PkAutoAuth::Next(KeyAlgorithmChooser& chooser) const {
  for (size_t i = m_started ? 1 : 0; i < m_candidates.size(); ++i) {
    RefPtr<PkBaseAuth> first = m_candidates[i];
    if (first->m_algorithm.empty()) {
      const basic_ncstring<WCHAR> alg = chooser.ChooseKeyAlgorithm(first->GetKey(), false);
      if (alg.empty()) continue;
      // The algorithm goes into a copy because other runs may hold the same candidate object.
      RefPtr<PkBaseAuth> copy;
      // A candidate is either a key pair or an agent key; a further subclass would need its own
      // branch, as the else dereferences its cast unchecked.
      if (auto* k = dynamic_cast<PkKeypairAuth*>(first.Get()))
        copy = RefPtr<PkBaseAuth>(new PkKeypairAuth(*k));
      else
        copy = RefPtr<PkBaseAuth>(new PkAgentAuth(*dynamic_cast<PkAgentAuth*>(first.Get())));
      copy->m_algorithm = alg;
      first = copy;
    }
    RefPtr<PkAutoAuth> next(new PkAutoAuth);
    next->m_started = true;
    next->m_candidates.push_back(first);
    for (size_t j = i + 1; j < m_candidates.size(); ++j) next->m_candidates.push_back(m_candidates[j]);
    return next;
  }
  return RefPtr<PkAutoAuth>();
}

RefPtr<PkAutoAuth> PkAutoAuth::ReplaceCurrent(const RefPtr<PkBaseAuth>& candidate) const {
  RefPtr<PkAutoAuth> next(new PkAutoAuth);
  next->m_started = m_started;
  // The candidate takes index 0 and the rest keep their order; an empty run becomes a run of one.
  next->m_candidates.push_back(candidate);
  for (size_t j = 1; j < m_candidates.size(); ++j) next->m_candidates.push_back(m_candidates[j]);
  return next;
}

// --- GSSAPI ----------------------------------------------------------------------------

const Oid& KerberosOid() {
  static const Oid oid = [] {
    Oid o;
    o.FromStr(u"1.2.840.113554.1.2.2");
    return o;
  }();
  return oid;
}

const Oid& NtlmOid() {
  static const Oid oid = [] {
    Oid o;
    o.FromStr(u"1.3.6.1.4.1.311.2.2.10");
    return o;
  }();
  return oid;
}

GmicAuth::GmicAuth(int32_t sendUserName, int32_t delegate) : m_delegate(delegate) {
  m_sendUserName = sendUserName;
  // Kerberos is added first, so it comes before NTLM in the list; with neither package present the
  // list is empty.
  if (SspiKerberosPackageAvailable()) m_mechanisms.push_back(KerberosOid());
  if (SspiNtlmPackageAvailable()) m_mechanisms.push_back(NtlmOid());
}

RefPtr<Auth> GmicAuth::Clone() {
  RefPtr<GmicAuth> c(new GmicAuth(*this));
  // The security context and its errors belong to one exchange, so the clone drops them; the
  // mechanism list is kept without asking for the packages again.
  c->m_error = RefPtr<Error>();
  c->m_errTok = RefPtr<ErrTok>();
  c->m_gssState = RefPtr<State>();
  return RefPtr<Auth>(c.Get());
}

bool IsGssMechAvailable(const Oid& oid) {
  if (oid.Compare(KerberosOid()) == 0) return SspiKerberosPackageAvailable();
  if (oid.Compare(NtlmOid()) == 0) return SspiNtlmPackageAvailable();
  return false;
}

basic_ncstring<WCHAR> DescribeGssApiError(const GmicAuth::Error& error) {
  basic_ncstring<WCHAR> t(u"GSSAPI error received. Major status: ");
  t.append(Decimal(error.m_majorStatus).AsSeq());
  t.append(u", minor status: ");
  t.append(Decimal(error.m_minorStatus).AsSeq());
  basic_ncstring<WCHAR> message;
  // The message comes from the server, so it is reduced to a single line with a limit of 1000. The
  // emptiness test follows, so that a message with nothing left gets no label.
  SanitizeUntrustedText(message, error.m_message.AsSeq(), 1000, kSanitizeSingleLine);
  if (!message.empty()) {
    t.append(u", message: ");
    t.append(message.AsSeq());
  }
  // Avoids a doubled full stop when the message ends in one; t holds at least the fixed text, so
  // the index is valid.
  if (t.AsSeq()[t.size() - 1] != u'.') t.append(u".");
  return t;
}

basic_ncstring<WCHAR> DescribeGssMechOid(const Oid& oid) {
  if (oid.Compare(KerberosOid()) == 0) return basic_ncstring<WCHAR>(u"Kerberos");
  if (oid.Compare(NtlmOid()) == 0) return basic_ncstring<WCHAR>(u"NTLM");
  // Other mechanisms are shown by their arcs, such as "(1,3,6)", and an identifier without arcs as
  // "(null)".
  basic_ncstring<WCHAR> t(u"(");
  if (oid.m_arcs.size() == 0) t.append(u"null");
  for (uint64_t i = 0; i < oid.m_arcs.size(); ++i) {
    if (i) t.append(u",");
    t.append(Decimal(oid.m_arcs[i]).AsSeq());
  }
  t.append(u")");
  return t;
}

basic_ncstring<WCHAR> DescribeRemainingMethods(SeqPtr<WCHAR> methods) {
  if (methods.empty()) return basic_ncstring<WCHAR>(u"No authentication methods remaining.");
  basic_ncstring<WCHAR> t(u"Remaining authentication methods: '");
  t.append(methods);
  t.append(u"'.");
  return t;
}

}  // namespace SshClient
