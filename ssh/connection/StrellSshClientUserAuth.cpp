/*
 * Client side of SSH user authentication: it picks a method, sends the request and acts on the
 * server's answer until the server accepts or the attempt is aborted. Each handler of a server
 * message updates the shared state (remaining methods, current method, results per key) and then
 * calls TryAuth or ContinueAuth, apart from those that just log or store what came. ContinueAuth
 * takes the configured methods first and then asks the input handler, whose choice BuildMethodList
 * prepares by priority. TryAuth sends the request for one method; its result tells whether an
 * answer of the server is now due or the caller must go on. Public keys go through a query first
 * and are signed after the server accepts them, while GSSAPI exchanges tokens until its context
 * stands.
 */
#include "ssh/connection/StrellSshClientUserAuth.h"

#include <cwctype>
#include <string>

#include "base/TextConv.h"
#include "crypto/Xe.h"
#include "framework/StrellCtlST.h"
#include "framework/quanta/QtConnect.h"
#include "ssh/client/ProcessUserName.h"
#include "ssh/client/agent/AuthAgentRequestThread.h"
#include "ssh/client/agent/StrellAuthAgentRequest.h"
#include "ssh/connection/SshAuthBlobs.h"
#include "ssh/connection/SshSspi.h"
#include "ssh/messages/QtAuthAgentIdentitiesAnswer.h"
#include "ssh/messages/QtAuthAgentRequestIdentities.h"
#include "ssh/messages/QtAuthAgentSignRequest.h"
#include "ssh/messages/QtAuthAgentSignResponse.h"
#include "ssh/messages/SshSigner.h"
#include "ssh/transport/StrellSshPeer.h"

using namespace SshClient;

namespace {

// Both agents together get this long to list their keys.
constexpr uint64_t kAgentListTimeoutMs = 5000;
// The child components that ask the agents, by agent kind.
const char16_t* const kAgentRequestNames[2] = {u"openSshAgentRequest", u"puttyAgentRequest"};
// A positive status, so a test for values below zero lets it pass; the calls of MakeSignature
// compare with it separately to treat it as a failure.
constexpr SECURITY_STATUS kSecIRenegotiate = 0x00090321;
// Marks an input buffer that SSPI must not write to, which is what permits the const_cast where
// the server's token is passed in.
constexpr ULONG kSecBufferReadOnly = 0x80000000;

// The key of m_keyResults: the raw public key blob. The length is passed along because the blob is
// binary and may hold zero bytes. The same key from a file and from an agent gives the same
// string, so both share one result.
std::string BlobKey(const PublicKey& key) {
  const datavect<unsigned char> blob = key.GetPublicKeyBlob();
  return std::string(reinterpret_cast<const char*>(blob.data()), blob.size());
}

// Calls f for the items of a comma list until f returns false. An empty list gives no call, and an
// empty item at the very end is dropped: "a,,b" gives "a", "" and "b", but "a," gives just "a".
// The items are views into the list, so the list must not change during the walk.
template <class F>
void ForEachItem(SeqPtr<WCHAR> list, F f) {
  uint64_t start = 0;
  for (uint64_t i = 0; i <= list.size(); ++i)
    if (i == list.size() || list[i] == u',') {
      // At a comma the item is passed on even when empty. At the end of the list start equals the
      // size after a trailing comma or in an empty list, and then nothing is passed on.
      if (i > start || i < list.size() || start < list.size()) {
        if (!f(SeqPtr<WCHAR>(list.data() + start, i - start))) return;
      }
      start = i + 1;
    }
}

// Exact comparison with case, as method and algorithm names need it. The size test comes first so
// that the loop cannot read past the shorter text.
bool Same(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) {
  if (a.size() != b.size()) return false;
  for (uint64_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// ASCII letters compared without case.
bool ContainsNoCase(SeqPtr<WCHAR> text, const char* word) {
  // The word must be given in lower case, since just the text is lowered. Writing the bound as i +
  // n keeps it from wrapping below zero when the text is shorter than the word.
  const size_t n = std::char_traits<char>::length(word);
  for (uint64_t i = 0; i + n <= text.size(); ++i) {
    size_t j = 0;
    for (; j < n; ++j) {
      WCHAR c = text[i + j];
      if (c >= u'A' && c <= u'Z') c = WCHAR(c - u'A' + u'a');
      if (c != WCHAR(word[j])) break;
    }
    if (j == n) return true;
  }
  return false;
}

// Lowers one WCHAR at a time with towlower, so the result has the length of the input. It serves
// the comparison of account names.
ncwstring Lower(SeqPtr<WCHAR> s) {
  ncwstring out;
  for (uint64_t i = 0; i < s.size(); ++i) out.push_back(static_cast<WCHAR>(std::towlower(s[i])));
  return out;
}

SeqPtr<unsigned char> ViewOf(const datavect<unsigned char>& v) { return SeqPtr<unsigned char>(v.data(), v.size()); }

// Copies the bytes into a quantum of its own, so the request built from it does not depend on the
// caller's buffer, which AgentSign wipes right after.
RefPtr<QtBytes> BytesOf(SeqPtr<unsigned char> s) {
  RefPtr<QtBytes> q(new QtBytes);
  q->GetWritable().resize(s.size());
  for (uint64_t i = 0; i < s.size(); ++i) q->GetWritable()[i] = s[i];
  return q;
}

// Overwrites the text before letting it go, because clear alone leaves the characters in memory.
// An empty text is skipped, as there is nothing to overwrite.
void WipeText(ncwstring& s) {
  if (s.size()) WipeMemory(const_cast<WCHAR*>(s.data()), s.size() * sizeof(WCHAR));
  s.clear();
}

// The same for byte buffers. The wipe covers the current size, so a buffer that was cut down by
// resize is wiped just up to its new end.
void Wipe(datavect<unsigned char>& v) {
  if (v.size()) WipeMemory(v.data(), v.size());
  v.clear();
}

}  // namespace

// --- comma lists -----------------------------------------------------------------

bool SshClient::CommaListContains(SeqPtr<WCHAR> list, SeqPtr<WCHAR> item) {
  // Stops at the first match: returning !found ends the walk, so found keeps the result of the
  // last item looked at.
  bool found = false;
  ForEachItem(list, [&](SeqPtr<WCHAR> x) {
    found = Same(x, item);
    return !found;
  });
  return found;
}

// Adds the item unless the list has it already, so the lists built here hold no duplicates and
// keep the order of the first additions.
void SshClient::CommaListAdd(ncwstring& list, SeqPtr<WCHAR> item) {
  if (CommaListContains(list.AsSeq(), item)) return;
  if (!list.empty()) list.append(u",");
  list.append(item);
}

// --- GSSAPI attempt state -------------------------------------------------------

GmicContext::~GmicContext() {
  // A handle half with all bits set marks a handle that was never obtained, and freeing such a
  // handle is skipped. The context goes before the credentials it was made from.
  if (m_context.dwLower != ~ULONG_PTR(0) && m_context.dwUpper != ~ULONG_PTR(0)) DeleteSecurityContext(&m_context);
  if (m_credentials.dwLower != ~ULONG_PTR(0) && m_credentials.dwUpper != ~ULONG_PTR(0))
    FreeCredentialsHandle(&m_credentials);
}

// --- AuthState -------------------------------------------------------------------

bool AuthState::PkList::Empty() const {
  // Looks at all key stores and both agents; one key anywhere is enough for publickey to stay on
  // offer in FilterMethods.
  for (const auto& m : m_keypairs)
    if (!m.empty()) return false;
  for (const auto& m : m_agentKeys)
    if (!m.empty()) return false;
  return true;
}

// The "none" method stands in as the current one, so m_currentAuth is not null before the first
// attempt. ResetAuthState does set it to null, so code that runs later still has to test it.
AuthState::AuthState() : m_currentAuth(new NoneAuth) {}

AuthState::~AuthState() {
  WipeText(m_methodsRemaining);
  WipeText(m_kbdiSubmethods);
  WipeText(m_skippedKeyAlgs);
}

// The methods this client can do on this machine. The order matters: SupportedRemainingMethods and
// FilterMethods keep it. Either SSPI package is enough for gssapi-with-mic, while gssapi-keyex
// needs Kerberos.
ncwstring AuthState::DefaultMethods() {
  ncwstring m(u"none,publickey,password,keyboard-interactive");
  const bool kerberos = SspiKerberosPackageAvailable();
  if (kerberos || SspiNtlmPackageAvailable()) m.append(u",gssapi-with-mic");
  if (kerberos) m.append(u",gssapi-keyex");
  return m;
}

// What the server still accepts and this client can do, in the client's order. If the server names
// "password,hostbased,publickey", the result is "publickey,password".
ncwstring AuthState::SupportedRemainingMethods() {
  ncwstring out;
  const ncwstring all = DefaultMethods();
  ForEachItem(all.AsSeq(), [&](SeqPtr<WCHAR> m) {
    if (CommaListContains(m_methodsRemaining.AsSeq(), m)) CommaListAdd(out, m);
    return true;
  });
  return out;
}

// Narrows the supported methods to those that can be tried now. The key check may list the key
// stores and wait for the agents, so callers that need no key list pass skipKeyCheck.
ncwstring AuthState::FilterMethods(bool skipKeyCheck) {
  ncwstring out;
  const ncwstring supported = SupportedRemainingMethods();
  ForEachItem(supported.AsSeq(), [&](SeqPtr<WCHAR> m) {
    if (Same(m, u"gssapi-keyex")) {
      // This method signs with the context that the key exchange left behind, so without a
      // completed context it cannot start.
      RefPtr<QtSspiResult> r = GetSspiResult();
      if (!r || !r->m_ctxComplete) return true;
    } else if (Same(m, u"publickey") && !skipKeyCheck) {
      if (GetPkList()->Empty()) return true;
    }
    CommaListAdd(out, m);
    return true;
  });
  return out;
}

bool AuthState::IsMethodAllowed(SeqPtr<WCHAR> method, bool skipKeyCheck) {
  return CommaListContains(FilterMethods(skipKeyCheck).AsSeq(), method);
}

// Lists the client's keys once and drops those that KeyFilter rules out. The list stays cached
// until TryAuth or ResetAuthState lets it go, because each attempt can change which keys are still
// worth offering. The first call may wait for the agents.
RefPtr<AuthState::PkList> AuthState::GetPkList(ncwstring* skippedKeyAlgs) {
  if (!m_pkList) {
    m_skippedKeyAlgs.clear();
    RefPtr<PkList> list = ListClientKeys();
    RefPtrConst<QtStr> sigAlgs = GetServerSigAlgs();
    // An absent list and an empty one mean different things to KeyFilter, which is why
    // bool(sigAlgs) is passed along with the view.
    const SeqPtr<WCHAR> algs = sigAlgs ? sigAlgs->AsSeq() : SeqPtr<WCHAR>();
    for (auto& m : list->m_keypairs)
      for (auto it = m.begin(); it != m.end();)
        it = KeyFilter(*it->second.Get(), 0, algs, bool(sigAlgs)) ? m.erase(it) : std::next(it);
    for (uint32_t kind = 0; kind < 2; ++kind) {
      auto& m = list->m_agentKeys[kind];
      // The filter's kind is 0 for key pairs and the agent number plus one for agents, so agent 1
      // is checked as kind 2. Erasing returns the next position, which keeps the walk valid.
      for (auto it = m.begin(); it != m.end();)
        it = KeyFilter(*it->second.Get(), kind + 1, algs, bool(sigAlgs)) ? m.erase(it) : std::next(it);
    }
    m_pkList = list;
  }
  if (skippedKeyAlgs) *skippedKeyAlgs = m_skippedKeyAlgs;
  return m_pkList;
}

// Returns true when the key must be dropped. Recorded results come first: a key that succeeded or
// was rejected is out for all sources, but a failure in one agent rules the key out for that agent
// alone.
bool AuthState::KeyFilter(const PublicKey& key, uint32_t kind, SeqPtr<WCHAR> serverSigAlgs, bool haveSigAlgs) {
  if (const KeyResult* r = FindKeyResult(key)) {
    if (r->succeeded || r->rejected) return true;
    if (kind == 1 && r->openSshAgentFailed) return true;
    if (kind == 2 && r->puttyAgentFailed) return true;
    // The server has accepted this very key, which outweighs its list of algorithms. Such a key
    // may therefore stay without a matching algorithm, and StartPublicKey then chooses one.
    if (r->pkOk) return false;
  }
  // Without a list from the server nothing can be ruled out, so the key stays. With a list that is
  // empty no item matches, and the key is dropped.
  if (!haveSigAlgs) return false;
  const ncwstring keySigAlgs = key.GetInfoString(2);
  bool match = false;
  ForEachItem(serverSigAlgs, [&](SeqPtr<WCHAR> a) {
    match = CommaListContains(keySigAlgs.AsSeq(), a);
    return !match;
  });
  if (match) return false;
  // Remembers the algorithm of the dropped key, so that ContinueAuth can log which ones the
  // server's list has ruled out.
  CommaListAdd(m_skippedKeyAlgs, key.GetInfoString(1).AsSeq());
  return true;
}

// Looks without adding an entry; null means that nothing is known of the key. The pointer leads
// into the map and must not be kept across ResetAuthState, which clears it. KeyResultFor, in
// contrast, creates the entry.
const AuthState::KeyResult* AuthState::FindKeyResult(const PublicKey& key) const {
  auto it = m_keyResults.find(BlobKey(key));
  return it == m_keyResults.end() ? nullptr : &it->second;
}

AuthState::KeyResult& AuthState::KeyResultFor(const PublicKey& key) { return m_keyResults[BlobKey(key)]; }

// Picks the signature algorithm by the key's order of preference, not the server's: with "a,c,b"
// for the key and "b,c" from the server the choice is c. The agent rule tries the key's own
// algorithm before that list. Without a server list the own algorithm is taken; with no match the
// result is empty, and StartPublicKey must fill it in.
basic_ncstring<WCHAR> AuthState::ChooseKeyAlgorithm(const PublicKey& key, bool agentRule) {
  RefPtrConst<QtStr> sigAlgs = GetServerSigAlgs();
  const ncwstring own = key.GetInfoString(1);
  if (!sigAlgs) return own;
  const SeqPtr<WCHAR> server = sigAlgs->AsSeq();
  ncwstring chosen;
  if (agentRule) {
    ForEachItem(own.AsSeq(), [&](SeqPtr<WCHAR> a) {
      if (CommaListContains(server, a)) chosen = a;
      return chosen.empty();
    });
    if (!chosen.empty()) return chosen;
  }
  const ncwstring keyAlgs = key.GetInfoString(2);
  ForEachItem(keyAlgs.AsSeq(), [&](SeqPtr<WCHAR> a) {
    if (CommaListContains(server, a)) chosen = a;
    return chosen.empty();
  });
  return chosen;
}

// Tells whether the user name for the server is also the account this process runs under, in one
// of three forms and without regard to case. BuildMethodList uses this to prefer GSSAPI, whose
// credentials here are those of the process. A missing user name counts as no match.
bool AuthState::UserIsProcessUser() {
  const SeqPtr<WCHAR> user = GetUserName();
  if (user.empty()) return false;
  const ncwstring name = Lower(user);
  for (uint32_t form : {2u, 3u, 0u}) {
    // A form that yields no name is skipped, so it cannot match by being empty.
    const ncwstring account = Lower(GetProcessUserName(form).AsSeq());
    if (!account.empty() && Same(name.AsSeq(), account.AsSeq())) return true;
  }
  return false;
}

bool AuthState::IsPeerOwnServer() { return StrellSsh::IdentifyPeerSoftware(GetPeerVersion()).m_product == 2; }

// Drops keys, results and pending requests once the server has let the user in. The attempt
// objects can hold passwords and key pairs, so their references go here too. The flags for tried
// and succeeded methods are not touched.
void AuthState::ResetAuthState() {
  m_pkList = RefPtr<PkList>();
  m_skippedKeyAlgs.clear();
  m_infoRequest = RefPtr<KbdiAuth::InfoRequest>();
  m_infoRequestPending = false;
  m_pwdChangeRequest = RefPtr<PwdAuth::ChangeRequest>();
  m_currentAuth = RefPtr<Auth>();
  m_passphraseAuth = RefPtr<PkKeypairAuth>();
  m_pwdChangeAuth = RefPtr<PwdAuth>();
  m_keyResults.clear();
}

// Looks through the automatic method to the key it is trying now, so that logs and comparisons
// deal with a single key. Other methods come back unchanged; the result is null when the automatic
// method has no current key.
RefPtr<Auth> AuthState::CurrentPkCandidate(const RefPtr<Auth>& method) {
  if (auto* a = dynamic_cast<PkAutoAuth*>(method.Get())) return RefPtr<Auth>(a->CurrentCandidate().Get());
  return method;
}

// Fills the list of methods the user can choose from and returns the index of the one to
// preselect, that with the highest priority. On a tie the earlier entry wins, and if all
// priorities are 0 the index is 0. With an untried password (9) and the automatic key method (4)
// the password is preselected. The index is also 0 for an empty list, so callers must compare it
// with the size.
size_t AuthState::BuildMethodList(std::vector<RefPtr<Auth>>& methods) {
  methods.clear();
  uint32_t best = 0;
  size_t first = 0;
  auto add = [&](RefPtr<Auth> m, uint32_t priority) {
    if (priority > best) {
      best = priority;
      first = methods.size();
    }
    methods.push_back(m);
  };

  if (IsMethodAllowed(u"none", false)) add(RefPtr<Auth>(new NoneAuth), 0);

  if (IsMethodAllowed(u"password", false)) {
    RefPtr<PwdAuth> p(new PwdAuth);
    p->m_kbdiFallback = false;
    uint32_t priority = 1;
    // The server wants a new password: the entry becomes a change request and takes over the old
    // password, so that it need not be entered again. 15 places it above the ordinary methods.
    if (m_pwdChangeAuth) {
      p->m_changePassword = true;
      p->m_passwordSet = m_pwdChangeAuth->m_passwordSet;
      if (!m_pwdChangeAuth->m_password.Empty()) p->m_password = m_pwdChangeAuth->m_password;
      priority = 15;
    }
    if (!m_pwdTried)
      priority = std::max(priority, 9u);
    else if (!m_pwdSucceeded)
      priority = std::max(priority, 6u);
    // TryAuth stores a password method as current even when it refuses it for lack of a password.
    // Finding one here means that the password is still to be entered, and 18, the highest value,
    // preselects it.
    if (auto* cur = dynamic_cast<PwdAuth*>(m_currentAuth.Get()); cur && !cur->m_passwordSet) {
      p->m_kbdiFallback = cur->m_kbdiFallback;
      priority = std::max(priority, 18u);
    }
    add(RefPtr<Auth>(p.Get()), priority);
  }

  if (IsMethodAllowed(u"keyboard-interactive", false)) {
    const bool resume = HasPendingInfoRequest();
    // The password over keyboard-interactive is offered only to start a new exchange, and no more
    // once such an attempt was aborted.
    if (!m_kbdiPwdAborted && !resume) {
      bool addIt = false;
      uint32_t priority = 0;
      // If the server named submethods, the password variant gets 5, but this program's own server
      // must have "pw" among them. Without submethods it is offered while no password has
      // succeeded yet, with 3 the first time and 0 after a try.
      if (!m_kbdiSubmethods.empty() && (!IsPeerOwnServer() || CommaListContains(m_kbdiSubmethods.AsSeq(), u"pw"))) {
        addIt = true;
        priority = 5;
      } else if (m_kbdiSubmethods.empty() && !m_pwdSucceeded && !m_kbdiPwdSucceeded) {
        addIt = true;
        priority = m_kbdiPwdTried ? 0 : 3;
      }
      if (addIt) {
        auto* cur = dynamic_cast<KbdiPwdAuth*>(m_currentAuth.Get());
        if (cur && !cur->m_passwordSet) priority = std::max(priority, 18u);
        add(RefPtr<Auth>(new KbdiPwdAuth), priority);
      }
    }
    auto* curKbdi = dynamic_cast<KbdiAuth*>(m_currentAuth.Get());
    RefPtr<KbdiAuth> k;
    // With a request of the server still open, the entry must continue the exchange in place of
    // starting another. Copying a password variant keeps its type and policy, which decide how the
    // next request of the server is treated.
    if (resume && curKbdi) {
      if (auto* kp = dynamic_cast<KbdiPwdAuth*>(curKbdi))
        k = RefPtr<KbdiAuth>(new KbdiPwdAuth(*kp));
      else
        k = RefPtr<KbdiAuth>(new KbdiAuth(true));
      k->m_resume = true;
      k->m_submethods = curKbdi->m_submethods;
    } else {
      k = RefPtr<KbdiAuth>(m_kbdiSubmethods.empty() ? new KbdiAuth : new KbdiAuth(m_kbdiSubmethods.AsSeq()));
    }
    // An open request gets 16 if it is the last thing the server sent and 7 if something else came
    // since. A new exchange gets 2.
    add(RefPtr<Auth>(k.Get()), !resume ? 2 : m_lastResponse == respInfoRequest ? 16 : 7);
  }

  if (IsMethodAllowed(u"publickey", false)) {
    RefPtr<PkList> list = GetPkList();
    std::vector<RefPtr<PkKeypairAuth>> keys;
    // The indexes follow ListClientKeys: 1 is the global store, 0 the profile store and 2 the keys
    // from the settings. This order also decides how the keys are handed to the automatic method.
    for (uint32_t loc : {1u, 0u, 2u})
      for (const auto& e : list->m_keypairs[loc]) {
        RefPtr<PkKeypairAuth> m(new PkKeypairAuth({loc, e.first}, e.second, false));
        m->m_algorithm = ChooseKeyAlgorithm(*e.second.Get(), false);
        if (const KeyResult* r = FindKeyResult(*e.second.Get()); r && r->pkOk) m->m_pkOk = true;
        keys.push_back(m);
      }
    std::vector<RefPtr<PkAgentAuth>> agents;
    for (uint32_t kind : {0u, 1u})
      for (const auto& e : list->m_agentKeys[kind]) {
        RefPtr<PkAgentAuth> m(new PkAgentAuth({kind, e.first}, e.second));
        m->m_algorithm = ChooseKeyAlgorithm(*e.second.Get(), true);
        if (const KeyResult* r = FindKeyResult(*e.second.Get()); r && r->pkOk) m->m_pkOk = true;
        agents.push_back(m);
      }
    if (!keys.empty() || !agents.empty()) {
      RefPtr<PkAutoAuth> a(new PkAutoAuth(keys, agents));
      // The automatic method tries the keys one after the other and is left out if it finds no
      // candidate. Its 4 beats the single keys that the server has not accepted yet, which have 0.
      if (!a->m_candidates.empty()) add(RefPtr<Auth>(a.Get()), 4);
    }
    RefPtr<PkBaseAuth> currentKey(dynamic_cast<PkBaseAuth*>(CurrentPkCandidate(m_currentAuth).Get()));
    // An accepted key gets 13 if its private key can be used now, else 10. The key that waits for
    // its passphrase rises to 14, or to 17 while it is still the current one, so that the user is
    // asked for that passphrase next.
    auto keyPriority = [&](const RefPtr<PkKeypairAuth>& m) -> uint32_t {
      if (!m->m_pkOk) return 0;
      uint32_t p = m->PrivateKeyUsable() ? 13 : 10;
      // Location and slot alone do not identify a key, because the list is read again for each
      // attempt and a slot may by then hold another key. Hence the blobs are compared too.
      const auto sameKey = [&](const PkKeypairAuth& x) {
        return x.m_source.m_location == m->m_source.m_location && x.m_source.m_slot == m->m_source.m_slot &&
               BlobKey(x.GetKey()) == BlobKey(m->GetKey());
      };
      if (m_passphraseAuth && sameKey(*m_passphraseAuth.Get())) {
        auto* cur = dynamic_cast<PkKeypairAuth*>(currentKey.Get());
        p = std::max(p, cur && sameKey(*cur) ? 17u : 14u);
      }
      return p;
    };
    // Keys from the stores come first, then the agents' keys, then those from the settings. The
    // order is what the user sees and what decides between equal priorities.
    for (const auto& m : keys)
      if (m->m_source.m_location != 2) add(RefPtr<Auth>(m.Get()), keyPriority(m));
    for (const auto& m : agents) add(RefPtr<Auth>(m.Get()), m->m_pkOk ? 12 : 0);
    for (const auto& m : keys)
      if (m->m_source.m_location == 2) add(RefPtr<Auth>(m.Get()), keyPriority(m));
  }

  // GSSAPI is preselected with 8 only if it was not tried yet and the user name is the one of this
  // process. After the first try it stays in the list with 0.
  if (IsMethodAllowed(u"gssapi-with-mic", false))
    add(RefPtr<Auth>(new GmicAuth(0, 0)), !m_gmicTried && UserIsProcessUser() ? 8 : 0);
  if (IsMethodAllowed(u"gssapi-keyex", false)) add(RefPtr<Auth>(new GkexAuth), m_gkexTried ? 0 : 11);
  return first;
}

// --- the component ----------------------------------------------------------------

StrellSshClientUserAuth::StrellSshClientUserAuth(bool jumpProxy) : m_outError(this), m_jumpProxy(jumpProxy) {}

StrellSshClientUserAuth::~StrellSshClientUserAuth() { WipeText(m_loggedSkippedKeyAlgs); }

SeqPtr<WCHAR> StrellSshClientUserAuth::GetHost() {
  if (!m_settings || !m_settings->m_connect || !m_settings->m_connect->m_host) return SeqPtr<WCHAR>();
  return m_settings->m_connect->m_host->AsSeq();
}
uint16_t StrellSshClientUserAuth::GetPort() {
  return m_settings && m_settings->m_connect ? m_settings->m_connect->m_port : 0;
}
SeqPtr<WCHAR> StrellSshClientUserAuth::GetSpn() {
  return HasSpn() ? m_settings->m_servicePrincipalName->AsSeq() : SeqPtr<WCHAR>();
}
bool StrellSshClientUserAuth::HasSpn() { return m_settings && m_settings->m_servicePrincipalName; }
SeqPtr<WCHAR> StrellSshClientUserAuth::GetUserName() {
  return HasUserName() ? m_settings->m_userName->AsSeq() : SeqPtr<WCHAR>();
}
bool StrellSshClientUserAuth::HasUserName() { return m_settings && m_settings->m_userName; }
SeqPtr<WCHAR> StrellSshClientUserAuth::GetPeerVersion() {
  return m_peerVersion ? m_peerVersion->AsSeq() : SeqPtr<WCHAR>();
}
RefPtr<QtSspiResult> StrellSshClientUserAuth::GetSspiResult() { return m_sspiResult; }
// Null means that the server sent no list, which KeyFilter and ChooseKeyAlgorithm take as no
// restriction. It must not be turned into an empty list, which would rule out the keys that the
// server has not accepted yet.
RefPtrConst<QtStr> StrellSshClientUserAuth::GetServerSigAlgs() {
  if (!m_extInfo) return RefPtrConst<QtStr>();
  return RefPtrConst<QtStr>(m_extInfo->m_serverSigAlgs);
}

// The session id goes into the data signed for public keys and GSSAPI, which ties a signature to
// this connection. The view belongs to m_sessionId and is empty if there is none.
SeqPtr<unsigned char> StrellSshClientUserAuth::SessionId() const {
  if (!m_sessionId || !m_sessionId->m_sessionId) return SeqPtr<unsigned char>();
  return m_sessionId->m_sessionId->GetData();
}

// Needs a logger and does not test for it. NewLog returns null without one, so an event that
// exists can be emitted.
void StrellSshClientUserAuth::Emit(const RefPtr<SshClient::Log>& event) {
  event->m_jump = m_jumpProxy;
  m_logger->Log(event);
}

// Creates an event only if somebody listens. Callers test the result before filling it in, which
// also saves the work of gathering the details.
template <class E>
RefPtr<E> StrellSshClientUserAuth::NewLog() {
  return m_logger ? RefPtr<E>(new E) : RefPtr<E>();
}

template <class E>
RefPtr<E> StrellSshClientUserAuth::NewAuthLog(const RefPtr<Auth>& method) {
  RefPtr<E> e = NewLog<E>();
  if (e) {
    e->m_userName = GetUserName();
    e->m_auth = method;
  }
  return e;
}

// Turns the reference to a concrete event into one to the base type that Emit takes.
#define KRO_EMIT(e) Emit(RefPtr<SshClient::Log>(e.Get()))

// Gathers the keys by location: 2 from the settings, 1 from the global store, 0 from the profile,
// then those of the agents. A store that cannot be read is logged and skipped, so the keys of the
// others remain usable.
RefPtr<AuthState::PkList> StrellSshClientUserAuth::ListClientKeys() {
  RefPtr<PkList> list(new PkList);
  if (m_settings) list->m_keypairs[2] = m_settings->m_paramKeypairs;
  {
    // Either switch closes the global store: the one for all global settings or the one for its
    // key pairs alone. The keys from the settings are not affected by any switch.
    const bool noGlobal = m_settings && (m_settings->m_noGlobalSettings || m_settings->m_noGlobalKeypairs);
    if (!noGlobal && m_globalKeys) {
      try {
        list->m_keypairs[1] = m_globalKeys->ListKeypairs();
      } catch (const WException& x) {
        if (auto e = NewLog<PkGlobalKeysListFailedLog>()) {
          e->m_error = ErrorOf(x);
          KRO_EMIT(e);
        }
      }
    }
    if (!(m_settings && m_settings->m_noProfileKeypairs) && m_profileKeys) {
      try {
        list->m_keypairs[0] = m_profileKeys->ListKeypairs();
      } catch (const WException& x) {
        if (auto e = NewLog<PkProfileKeysListFailedLog>()) {
          e->m_error = ErrorOf(x);
          KRO_EMIT(e);
        }
      }
    }
  }
  ListAgentKeys(*list.Get());
  return list;
}

// Starts a child component that puts one request to one agent; the answer or an error arrives at
// the two given ports. The controller takes ownership of the component, and the raw pointer serves
// just to reach its in ports. The links are handed over together with the component, so an answer
// has a place to go from the start.
void StrellSshClientUserAuth::AddAgentRequest(uint32_t kind, InPort& errorIn, InPort& replyIn,
                                              const RefPtr<QtAuthAgentPacket>& request) {
  StrellCtlST& ctl = *GetController();
  auto* r = new StrellAuthAgentRequest;
  StrellLinks l;
  l.Add(&r->GetErrorOutPort(), &errorIn);
  l.Add(&r->m_replyOut, &replyIn);
  ctl.AddComponent(OwnPtr<StrellComponent>(r), SeqPtr<WCHAR>(kAgentRequestNames[kind]), l, ComponentRole::Dependent);
  ctl.Deliver(&r->m_ctrlIn, RefPtr<Quantum>(AuthAgent::AgentCtrl(kind).Get()));
  ctl.Deliver(&r->m_requestIn, RefPtr<Quantum>(request.Get()));
}

// Both agents are asked at once by a request component each; only this
// component's fiber waits for them, so the connection meanwhile keeps its
// keep-alives, time-outs and stop requests. Ports that go at the end leave
// a request still waiting for its agent without a receiver: it ends.
void StrellSshClientUserAuth::ListAgentKeys(PkList& list) {
  if (!m_askAgents) return;
  StrellCtlST& ctl = *GetController();
  AutoInPort<QtError> openSshError(this), puttyError(this);
  AutoInPort<QtAuthAgentPacket> openSshReply(this), puttyReply(this);
  // Both agents get the same request object, so it must not be changed after this point.
  RefPtr<QtAuthAgentPacket> request(new QtAuthAgentPacket(AuthAgentPacket::RequestIdentities,
                                                          RefPtrConst<QuantumS>(new QtAuthAgentRequestIdentities)));
  AddAgentRequest(0, openSshError, openSshReply, request);
  AddAgentRequest(1, puttyError, puttyReply, request);
  // Looked at in this order; the agent kind is the index modulo 2.
  InPort* const ins[4] = {&openSshError, &puttyError, &openSshReply, &puttyReply};
  // An agent counts as answered after its first message, be it keys or an error. The loop ends
  // when both have answered or the time is up.
  bool answered[2] = {false, false};
  auto fail = [&](uint32_t kind, const ErrorInfo& error) {
    if (auto e = NewLog<PkAgentKeysListFailedLog>()) {
      e->m_agentType = uint8_t(kind);
      e->m_error = error;
      KRO_EMIT(e);
    }
  };
  // One deadline for both agents, fixed before the loop: if the first answers after 3 seconds, the
  // second has 2 seconds left and not 5.
  const uint64_t deadline = Now() + kAgentListTimeoutMs;
  while (!answered[0] || !answered[1]) {
    uint32_t index = 4;
    for (uint32_t i = 0; i < 4 && index == 4; ++i)
      if (ctl.HasInput(ins[i])) index = i;
    // Input is looked for before the clock, so an answer that has already arrived is still taken
    // after the deadline. The timer just ends the wait; the next turn then finds the time used up
    // and logs the agents that are still silent.
    if (index == 4) {
      if (Now() >= deadline) {
        for (uint32_t kind = 0; kind < 2; ++kind)
          if (!answered[kind]) fail(kind, ErrorText(u"The operation has timed out."));
        break;
      }
      ctl.AddTimer(deadline, TimerType::Soft);
      try {
        ctl.WaitInPort(ins, 4);
      } catch (const WaitAbandoned&) {
        for (uint32_t kind = 0; kind < 2; ++kind)
          if (!answered[kind]) fail(kind, ErrorInfo());
        break;
      }
      continue;
    }
    InPort* in = ins[index];
    RefPtr<Quantum> answer = ctl.GetQuantum(&in, 1);
    const uint32_t kind = index % 2;
    answered[kind] = true;
    if (auto* err = dynamic_cast<QtError*>(answer.Get())) {
      // An agent that is not running is an ordinary case and is not logged as a failure.
      if (!IsAgentAbsent(*err)) fail(kind, ErrorOf(RefPtr<QtError>(err)));
      continue;
    }
    auto* packet = dynamic_cast<QtAuthAgentPacket*>(answer.Get());
    const auto* ids = packet && packet->m_type == AuthAgentPacket::IdentitiesAnswer
                          ? dynamic_cast<const QtAuthAgentIdentitiesAnswer*>(packet->m_content.Get())
                          : nullptr;
    // Covers a refusal by the agent as well as a reply of another kind. The other agent's answer
    // is still awaited.
    if (!ids) {
      fail(kind, ErrorText(u"The SSH agent has responded with Failure."));
      continue;
    }
    const uint64_t count = ids->m_keys ? ids->m_keys->Size() : 0;
    if (auto e = NewLog<PkAgentKeysListedLog>()) {
      e->m_agentType = uint8_t(kind);
      e->m_count = uint32_t(count);
      KRO_EMIT(e);
    }
    for (uint64_t i = 0; i < count; ++i) {
      const QtAuthAgentIdentity* id = ids->m_keys->At(i);
      const SeqPtr<unsigned char> blob = id->m_keyBlob ? id->m_keyBlob->GetData() : SeqPtr<unsigned char>();
      try {
        RefPtr<SshKeys::ClientKey> key(
            new SshKeys::ClientKey(blob, id->m_comment ? id->m_comment->AsSeq() : SeqPtr<WCHAR>()));
        // Keys are numbered from 1 in the agent's order, and a key that cannot be decoded leaves a
        // gap: if the second of three fails, 1 and 3 remain. So the number in the log and the one
        // in the list mean the same key.
        list.m_agentKeys[kind][uint32_t(i + 1)] = key;
      } catch (const WException& x) {
        if (auto e = NewLog<PkAgentKeyDecodeFailedLog>()) {
          e->m_agentType = uint8_t(kind);
          e->m_keyNr = uint32_t(i + 1);
          e->m_format = Xe::PkAlgFromPub(blob);
          e->m_error = ErrorOf(x);
          KRO_EMIT(e);
        }
      }
    }
  }
}

// Begins as if the server had offered all methods, since it has not named any yet. FilterMethods
// reads m_methodsRemaining, so the full list must be assigned first. The key check is skipped here
// to keep the agents from being asked before a key is needed.
void StrellSshClientUserAuth::StartNextMethod() {
  m_methodsRemaining = DefaultMethods();
  m_methodsRemaining = FilterMethods(true);
  ContinueAuth();
}

SeqPtr<WCHAR> StrellSshClientUserAuth::AbortReasonText(int32_t reason) {
  switch (reason) {
    case 0:
      return u"No authentication methods remaining";
    case 1:
      return u"No supported authentication methods remaining";
    case 2:
      return u"No authentication methods available";
    case 3:
      return u"User input is disabled";
    case 4:
      return u"User request";
    default:
      return u"[Unrecognized abort reason]";
  }
}

// Logs the reason and sends the error out of the component; nothing is tried after this. Reason 4,
// the user's own request, gets another disconnect code than the rest.
void StrellSshClientUserAuth::AbortAuth(int32_t reason) {
  if (auto e = NewLog<AuthAbortedLog>()) {
    e->m_reason = reason;
    e->m_userName = GetUserName();
    KRO_EMIT(e);
  }
  PutQuantum(m_outError, MakeError(ErrCls::LocalSshDisconn, reason == 4 ? 13 : 14, AbortReasonText(reason)));
}

// Looks for the next method until a request has been sent or the attempt is aborted. The
// configured methods come first, one after the other, and then the input handler is asked as often
// as needed. Each turn checks the server's list again.
void StrellSshClientUserAuth::ContinueAuth() {
  const uint64_t configured = m_settings ? m_settings->m_authMethods.size() : 0;
  for (;;) {
    if (m_methodsRemaining.empty()) return AbortAuth(0);
    if (SupportedRemainingMethods().empty()) return AbortAuth(1);
    if (m_nextMethodIndex < configured) {
      // The server's last answer may need the user before the next configured method has its turn:
      // a new password or the passphrase of an accepted key. After a partial success this is
      // skipped, as that method is done.
      if (m_currentAuth && m_lastResponse != respPartialSuccess && m_inputHandler) {
        if (m_lastResponse == respPwdChangeReq) {
          std::vector<RefPtr<Auth>> list;
          const size_t first = BuildMethodList(list);
          auto* p = first < list.size() ? dynamic_cast<PwdAuth*>(list[first].Get()) : nullptr;
          // The user is asked at once only if the change of password is what would be preselected;
          // otherwise the configured methods go on.
          if (p && p->m_changePassword) {
            RefPtr<Auth> answer = m_inputHandler->RequestAuth(m_jumpProxy, *this);
            if (!answer) return AbortAuth(4);
            auto* a = dynamic_cast<PwdAuth*>(answer.Get());
            // An answer other than the change of password means that the user has taken over, so
            // the remaining configured methods are passed by.
            if (!a || !a->m_changePassword) m_nextMethodIndex = configured;
            if (TryAuth(answer)) return;
            continue;
          }
        } else if (m_lastResponse == respPkOk) {
          RefPtr<Auth> cand = CurrentPkCandidate(m_currentAuth);
          auto* current = dynamic_cast<PkKeypairAuth*>(cand.Get());
          if (current) {
            const std::string blob = BlobKey(current->GetKey());
            std::vector<RefPtr<Auth>> list;
            const size_t first = BuildMethodList(list);
            auto* k = first < list.size() ? dynamic_cast<PkKeypairAuth*>(list[first].Get()) : nullptr;
            // The same for the key the server has just accepted: it must be the preselected one,
            // compared by its blob. If the user picks another key or method, the configured
            // methods end here as well.
            if (k && BlobKey(k->GetKey()) == blob) {
              RefPtr<Auth> answer = m_inputHandler->RequestAuth(m_jumpProxy, *this);
              if (!answer) return AbortAuth(4);
              auto* a = dynamic_cast<PkKeypairAuth*>(answer.Get());
              if (!a || BlobKey(a->GetKey()) != blob) m_nextMethodIndex = configured;
              if (TryAuth(answer)) return;
              continue;
            }
          }
        }
      }
      if (m_nextMethodIndex >= configured) continue;
      // The index moves on before the try, so a configured method gets one turn at most and the
      // loop cannot hang on one that fails to start.
      RefPtr<Auth> m(m_settings->m_authMethods[m_nextMethodIndex++]);
      if (!CommaListContains(FilterMethods(true).AsSeq(), m->GetMethodName())) {
        auto* p = dynamic_cast<PwdAuth*>(m.Get());
        // The server does not take "password" but allows keyboard-interactive, so a configured
        // password with the fallback set is sent that way. With "publickey,keyboard-interactive"
        // from the server it becomes a KbdiPwdAuth. Any other method the server does not take is
        // skipped.
        if (p && Same(m->GetMethodName(), u"password") && IsMethodAllowed(u"keyboard-interactive", true) &&
            p->m_kbdiFallback)
          m = RefPtr<Auth>(new KbdiPwdAuth(*p));
        else
          m = RefPtr<Auth>();
      }
      if (m) {
        // An open request of the server would make a new keyboard-interactive exchange fail in
        // TryAuth, so this method is passed by.
        if (Same(m->GetMethodName(), u"keyboard-interactive") && m_infoRequestPending) continue;
        if (TryAuth(m)) return;
      }
      continue;
    }
    if (!m_inputHandler) return AbortAuth(3);
    // Tells once which key algorithms the server's list has ruled out; it is logged again only if
    // the list of them differs from the one logged last.
    if (m_logger) {
      ncwstring skipped;
      GetPkList(&skipped);
      if (!skipped.empty() && !Same(skipped.AsSeq(), m_loggedSkippedKeyAlgs.AsSeq())) {
        auto e = NewLog<PkKeysServerRejectedLog>();
        e->m_algs = skipped;
        KRO_EMIT(e);
        m_loggedSkippedKeyAlgs = skipped;
      }
    }
    // From here on the key check counts: if publickey is all that remains and there is no key to
    // offer, asking the user would lead nowhere.
    if (FilterMethods(false).empty()) return AbortAuth(2);
    // No answer means that the user gave up. If the chosen method cannot be started, the next turn
    // asks again.
    RefPtr<Auth> answer = m_inputHandler->RequestAuth(m_jumpProxy, *this);
    if (!answer) return AbortAuth(4);
    if (TryAuth(answer)) return;
  }
}

// Called after a request or answer was sent. A pending keyboard-interactive request is settled by
// that, so it is dropped. Whatever still needs its prompts must run before this call.
void StrellSshClientUserAuth::Started() {
  m_infoRequest = RefPtr<KbdiAuth::InfoRequest>();
  m_infoRequestPending = false;
}

// Starts one method. True means that a message went out and the server must answer next; false
// means that nothing was sent, and the caller must choose another way, or it would wait forever.
// The method is passed by value because callers pass m_currentAuth itself, which is replaced below
// while the object is still in use.
bool StrellSshClientUserAuth::TryAuth(RefPtr<Auth> method) {
  // The last answer may have changed which keys are worth offering, so the list is built anew when
  // next needed.
  m_pkList = RefPtr<PkList>();
  m_skippedKeyAlgs.clear();
  Auth* m = method.Get();
  if (auto* a = dynamic_cast<PkAutoAuth*>(m)) {
    // Steps to the next key. The stepped method, not the single key, becomes the current one, so
    // that a refusal by the server leads back here and on to the key after it.
    RefPtr<PkAutoAuth> next = a->Next(*this);
    if (!next) return false;
    m_currentAuth = RefPtr<Auth>(next.Get());
    RefPtr<PkBaseAuth> cand = next->CurrentCandidate();
    if (!cand) return false;
    return StartPublicKey(cand);
  }
  // Set before the checks on the password: a method refused for lack of one stays current, and
  // BuildMethodList then preselects it.
  m_currentAuth = method;
  auto startedEvent = [&] {
    if (auto e = NewAuthLog<AuthAttemptStartedLog>(method)) KRO_EMIT(e);
  };
  auto failedEvent = [&](const ErrorInfo& error, const RefPtr<Auth>& which) {
    if (auto e = NewAuthLog<AuthAttemptFailedLog>(which)) {
      e->m_error = error;
      KRO_EMIT(e);
    }
    return false;
  };

  if (dynamic_cast<NoneAuth*>(m)) {
    startedEvent();
    SendUserAuth_None(GetUserName());
    Started();
    return true;
  }
  if (auto* g = dynamic_cast<GmicAuth*>(m)) {
    startedEvent();
    RefPtr<GmicAuth> copy(dynamic_cast<GmicAuth*>(g->Clone().Get()));
    // Set even if no mechanism turns out to be usable, so that GSSAPI is not preselected a second
    // time.
    m_gmicTried = true;
    std::vector<Oid> kept;
    // Offers just the mechanisms that work on this machine and logs the others. The reduced copy
    // becomes the current method, because the server's choice is later checked against what was
    // really offered.
    for (const Oid& oid : copy->m_mechanisms) {
      if (IsGssMechAvailable(oid)) {
        kept.push_back(oid);
        continue;
      }
      if (auto e = NewLog<GmicMechIgnoredLog>()) {
        e->m_gmic = RefPtr<GmicAuth>(g);
        // A mechanism this client knows but cannot use here is unsupported;
        // any other is unrecognized.
        e->m_reason = oid.Compare(KerberosOid()) == 0 || oid.Compare(NtlmOid()) == 0 ? 1 : 0;
        e->m_mechanism = oid;
        KRO_EMIT(e);
      }
    }
    copy->m_mechanisms = kept;
    if (kept.empty())
      return failedEvent(
          ErrorText(g->m_mechanisms.empty() ? SeqPtr<WCHAR>(u"No GSSAPI mechanism specified.")
                                            : SeqPtr<WCHAR>(u"No supported GSSAPI mechanism specified.")),
          method);
    m_currentAuth = RefPtr<Auth>(copy.Get());
    SendUserAuth_GssApiWithMic(GssUserName(g->m_sendUserName), kept);
    Started();
    return true;
  }
  if (auto* k = dynamic_cast<GkexAuth*>(m)) {
    startedEvent();
    m_gkexTried = true;
    return StartGkex(*k);
  }
  if (auto* p = dynamic_cast<PwdAuth*>(m)) {
    if (!p->m_passwordSet) return false;
    startedEvent();
    // The request to change the password is answered by this attempt. If the server wants a change
    // again, it sends a new request, which sets this anew.
    m_pwdChangeAuth = RefPtr<PwdAuth>();
    m_pwdTried = true;
    if (p->m_changePassword)
      SendUserAuth_Password_Change(GetUserName(), p->m_password, p->m_newPassword);
    else
      SendUserAuth_Password(GetUserName(), p->m_password);
    Started();
    return true;
  }
  if (auto* k = dynamic_cast<KbdiAuth*>(m)) {
    auto* kp = dynamic_cast<KbdiPwdAuth*>(k);
    if (kp && !kp->m_passwordSet) return false;
    startedEvent();
    ncwstring submethods;
    if (kp) {
      m_kbdiPwdTried = true;
      // This program's own server is told by the submethod that a plain password follows; other
      // servers get an empty list and choose for themselves.
      if (IsPeerOwnServer()) submethods = u"pw";
    } else {
      m_kbdiTried = true;
      submethods = k->m_submethods;
    }
    // Answers the open request with one response per prompt, since the server expects exactly as
    // many; a request without prompts gets an empty answer. The responses may hold passwords and
    // are wiped once sent.
    if (k->m_resume && m_infoRequestPending && m_infoRequest) {
      std::vector<basic_ncstring<WCHAR>> responses(m_infoRequest->m_prompts.size());
      for (uint32_t i = 0; i < responses.size(); ++i) k->GetInfoResponse(i, responses[i]);
      SendUserAuth_Kbdi_InfoResponse(responses);
      for (auto& r : responses) WipeText(r);
      Started();
      return true;
    }
    if (!k->m_resume && !m_infoRequestPending) {
      SendUserAuth_Kbdi(GetUserName(), submethods.AsSeq());
      Started();
      return true;
    }
    // The method and the state do not fit: either it wants to answer a request that is gone, or it
    // wants to start an exchange while one is open.
    return failedEvent(ErrorText(k->m_resume ? SeqPtr<WCHAR>(u"No info request outstanding.")
                                             : SeqPtr<WCHAR>(u"Info request is already outstanding.")),
                       method);
  }
  if (auto* pk = dynamic_cast<PkBaseAuth*>(m)) return StartPublicKey(RefPtr<PkBaseAuth>(pk));
  throw Exit(ErrCls::Strell, 0, u"StrellSshClientUserAuth: unrecognized authentication method");
}

// Chooses the user name for GSSAPI: 2 sends the configured name in any case, 0 sends it if there
// is one, and other values send an empty name. The signed data must use the same rule, or the
// server's check of the signature fails.
SeqPtr<WCHAR> StrellSshClientUserAuth::GssUserName(int32_t sendUserName) {
  if (sendUserName == 2 || (sendUserName == 0 && HasUserName())) return GetUserName();
  return SeqPtr<WCHAR>();
}

// Signs with the context from the key exchange, so a single message does and no tokens go back and
// forth. The data covers the session id and the user name.
bool StrellSshClientUserAuth::StartGkex(GkexAuth& method) {
  RefPtr<Auth> self(&method);
  auto failed = [&](const ErrorInfo& error) {
    if (auto e = NewAuthLog<AuthAttemptFailedLog>(self)) {
      e->m_error = error;
      KRO_EMIT(e);
    }
    return false;
  };
  if (!m_sspiResult || !m_sspiResult->HasContext()) return failed(ErrorText(u"Authentication method not available."));
  datavect<unsigned char> blob;
  ConstructAuthBlob_GssApi(blob, SessionId(), GssUserName(method.m_sendUserName), u"gssapi-keyex");
  datavect<unsigned char> token;
  token.resize(65536);
  SecBuffer buffers[2] = {{ULONG(blob.size()), SECBUFFER_DATA, blob.data()}, {65536, SECBUFFER_TOKEN, token.data()}};
  SecBufferDesc desc = {SECBUFFER_VERSION, 2, buffers};
  const SECURITY_STATUS st = MakeSignature(&m_sspiResult->m_ctx, 0, &desc, 0);
  // SSPI writes the real length of the signature to cbBuffer. A length beyond the buffer is taken
  // as 0, which ends in the error for a missing signature.
  token.resize(buffers[1].cbBuffer <= 65536 ? buffers[1].cbBuffer : 0);
  bool ok = false;
  if (st < 0 || st == kSecIRenegotiate)
    failed(ErrorOf(WinApiError(u"MakeSignature()", DWORD(st))));
  else if (token.size() == 0)
    failed(ErrorText(u"MakeSignature() did not fail but did not return a signature."));
  else {
    SendUserAuth_GssApiKeyex(GssUserName(method.m_sendUserName), ViewOf(token));
    Started();
    ok = true;
  }
  // Reached on success and on failure alike, so the buffers are wiped in both cases.
  Wipe(blob);
  Wipe(token);
  return ok;
}

// Handles one key in two rounds. First the server is asked whether it would take the key; when it
// agrees, the method returns with m_pkOk set and is signed. So neither a passphrase nor the agent
// is needed for keys that the server refuses.
bool StrellSshClientUserAuth::StartPublicKey(RefPtr<PkBaseAuth> m) {
  m_passphraseAuth = RefPtr<PkKeypairAuth>();
  const datavect<unsigned char> blob = m->GetKey().GetPublicKeyBlob();
  if (m->m_algorithm.empty()) {
    // No algorithm was chosen yet, or none matched the server's list; in the second case the key's
    // own algorithm is used. The choice goes into a copy, as the method object may be shared, for
    // example with the settings.
    ncwstring alg = ChooseKeyAlgorithm(m->GetKey(), false);
    if (alg.empty()) alg = m->GetKey().GetInfoString(1);
    RefPtr<PkBaseAuth> copy;
    if (auto* k = dynamic_cast<PkKeypairAuth*>(m.Get()))
      copy = RefPtr<PkBaseAuth>(new PkKeypairAuth(*k));
    else
      copy = RefPtr<PkBaseAuth>(new PkAgentAuth(*dynamic_cast<PkAgentAuth*>(m.Get())));
    copy->m_algorithm = alg;
    // Within the automatic method just its current key is exchanged, so the keys that follow are
    // not lost.
    if (auto* a = dynamic_cast<PkAutoAuth*>(m_currentAuth.Get()))
      m_currentAuth = RefPtr<Auth>(a->ReplaceCurrent(copy).Get());
    else
      m_currentAuth = RefPtr<Auth>(copy.Get());
    m = copy;
  }
  if (auto e = NewAuthLog<AuthAttemptStartedLog>(RefPtr<Auth>(m.Get()))) KRO_EMIT(e);
  if (!m->m_pkOk) {
    SendUserAuth_PublicKey_Query(GetUserName(), m->m_algorithm.AsSeq(), ViewOf(blob));
    Started();
    return true;
  }
  if (auto* agent = dynamic_cast<PkAgentAuth*>(m.Get())) return AgentSign(*agent, ViewOf(blob));
  auto* k = dynamic_cast<PkKeypairAuth*>(m.Get());
  SshKeys::Keypair& kp = *k->m_keypair.Get();
  // The private key is locked, and no cached passphrase opens it. Nothing is sent; PkOk handling
  // then keeps the key for a passphrase from the user.
  if (kp.m_bPassphraseProtected && !kp.m_passphraseOk && !(kp.HasCachedPassphrase() && kp.TestPassphrase())) {
    if (auto e = NewAuthLog<PkSignFailedLog>(RefPtr<Auth>(m.Get()))) KRO_EMIT(e);
    return false;
  }
  datavect<unsigned char> data;
  ConstructAuthBlob_PublicKey(data, SessionId(), GetUserName(), m->m_algorithm.AsSeq(), ViewOf(blob));
  // The private key in the clear is kept as short as possible: it is wiped as soon as the key
  // object exists, and also when creating that object throws.
  datavect<unsigned char> priv = kp.GetPrivateKey();
  uint64_t info = 0;
  RefPtr<Xe::PkPriv> key;
  try {
    key = Xe::InstanceRef().CreatePkPriv(kp.GetInfoString(1).AsSeq(), ViewOf(priv), info);
  } catch (...) {
    Wipe(priv);
    throw;
  }
  Wipe(priv);
  datavect<unsigned char> sig;
  RefPtr<SshSigner> signer(new SshSigner(key));
  signer->Sign(m->m_algorithm.AsSeq(), ViewOf(data), sig);
  SendUserAuth_PublicKey_Signed(GetUserName(), m->m_algorithm.AsSeq(), ViewOf(blob), ViewOf(sig));
  Wipe(data);
  Started();
  return true;
}

// Has the agent sign the same data that a local key would sign. Returns false if there is no
// signature for whatever reason, and the key is then no longer offered from this agent.
bool StrellSshClientUserAuth::AgentSign(PkAgentAuth& m, SeqPtr<unsigned char> keyBlob) {
  const uint32_t kind = m.m_source.m_agent;
  datavect<unsigned char> data;
  ConstructAuthBlob_PublicKey(data, SessionId(), GetUserName(), m.m_algorithm.AsSeq(), keyBlob);
  // Flags of the agent protocol: for RSA keys they ask for a SHA-2 signature in place of the older
  // default. They must fit the algorithm named in the request, or the server refuses the
  // signature.
  const uint32_t flags = Same(m.m_algorithm.AsSeq(), u"rsa-sha2-256")   ? 2
                         : Same(m.m_algorithm.AsSeq(), u"rsa-sha2-512") ? 4
                                                                        : 0;
  RefPtr<QtAuthAgentPacket> request(new QtAuthAgentPacket(
      AuthAgentPacket::SignRequest,
      RefPtrConst<QuantumS>(new QtAuthAgentSignRequest(BytesOf(keyBlob), BytesOf(ViewOf(data)), flags))));
  Wipe(data);
  // The agent may wait for its user to confirm: as long as that takes,
  // only this component's fiber waits.
  RefPtr<Quantum> answer;
  // If agents must not be asked, answer stays null and the code below treats it like a request
  // that ended without an answer.
  if (m_askAgents) {
    AutoInPort<QtError> errorIn(this);
    AutoInPort<QtAuthAgentPacket> replyIn(this);
    AddAgentRequest(kind, errorIn, replyIn, request);
    InPort* const ins[2] = {&errorIn, &replyIn};
    try {
      answer = GetController()->WaitQuantum(ins, 2);
    } catch (const WaitAbandoned&) {
      // The request ended without an answer.
    }
  }
  RefPtr<Auth> self(&m);
  const QtAuthAgentSignResponse* signature = nullptr;
  if (auto* p = dynamic_cast<QtAuthAgentPacket*>(answer.Get()); p && p->m_type == AuthAgentPacket::SignResponse)
    signature = dynamic_cast<const QtAuthAgentSignResponse*>(p->m_content.Get());
  if (signature && signature->m_signatureBlob) {
    if (auto e = NewAuthLog<PkAgentSignedLog>(self)) KRO_EMIT(e);
    SendUserAuth_PublicKey_Signed(GetUserName(), m.m_algorithm.AsSeq(), keyBlob, signature->m_signatureBlob->GetData());
    Started();
    return true;
  }
  // Three cases: an error from the request, a reply that is no signature, and no answer at all,
  // which is logged with an empty error.
  if (auto e = NewAuthLog<PkAgentSignFailedLog>(self)) {
    if (auto* err = dynamic_cast<QtError*>(answer.Get()))
      e->m_error = ErrorOf(RefPtr<QtError>(err));
    else if (answer)
      e->m_error = ErrorText(u"The SSH agent has responded with Failure.");
    KRO_EMIT(e);
  }
  // Just this agent is marked. KeyFilter still lets the same key through from the other agent or
  // from a key store.
  KeyResult& r = KeyResultFor(m.GetKey());
  (kind == 1 ? r.puttyAgentFailed : r.openSshAgentFailed) = true;
  return false;
}

// Keeps a copy of the method for the final log and notes what has succeeded. When the server wants
// several methods in turn, BuildMethodList and KeyFilter use this to avoid offering the same
// password or key again.
void StrellSshClientUserAuth::RecordSucceededMethod() {
  if (!m_currentAuth) return;
  RefPtr<Auth> c = m_currentAuth->Clone();
  if (!c) return;
  m_succeededMethods.push_back(c);
  if (dynamic_cast<PwdAuth*>(c.Get()))
    m_pwdSucceeded = true;
  else if (dynamic_cast<KbdiPwdAuth*>(c.Get()))
    m_kbdiPwdSucceeded = true;
  else if (auto* k = dynamic_cast<PkBaseAuth*>(c.Get())) {
    KeyResultFor(k->GetKey()).succeeded = true;
    m_pkSucceeded = true;
  }
}

// --- the server's messages ----------------------------------------------------------

void StrellSshClientUserAuth::HandleUserAuthBanner(SeqPtr<WCHAR> message, SeqPtr<WCHAR> language) {
  if (auto e = NewLog<BannerReceivedLog>()) {
    e->m_message = message;
    e->m_language = language;
    KRO_EMIT(e);
  }
}

// Before acceptance a refusal concerns the key itself, so it is ruled out everywhere. If the
// server had accepted the key and then refused the agent's signature, only that agent is ruled
// out, and the key may still work from another source.
void StrellSshClientUserAuth::MarkKeyRejected(PkBaseAuth& method) {
  KeyResult& r = KeyResultFor(method.GetKey());
  auto* agent = dynamic_cast<PkAgentAuth*>(&method);
  if (!r.pkOk || !agent)
    r.rejected = true;
  else if (agent->m_source.m_agent != 0)
    r.puttyAgentFailed = true;
  else
    r.openSshAgentFailed = true;
}

// The server refused the method, or accepted it but wants a further one. The new lists are stored
// first, because the choice of the next method reads them.
void StrellSshClientUserAuth::HandleUserAuthFailure(SeqPtr<WCHAR> methodsRemaining, bool partialSuccess,
                                                    SeqPtr<WCHAR> kbdiSubmethods, SeqPtr<WCHAR> authStatusName,
                                                    SeqPtr<WCHAR> authStatusMessage) {
  m_lastResponse = partialSuccess ? respPartialSuccess : respFailure;
  m_methodsRemaining = methodsRemaining;
  m_kbdiSubmethods = kbdiSubmethods;
  if (auto e = NewAuthLog<AuthFailureReceivedLog>(CurrentPkCandidate(m_currentAuth))) {
    e->m_partialSuccess = partialSuccess;
    e->m_methodsRemaining = methodsRemaining;
    e->m_kbdiSubmethods = kbdiSubmethods;
    e->m_statusName = authStatusName;
    e->m_statusMessage = authStatusMessage;
    KRO_EMIT(e);
  }
  // The method itself worked, so it is recorded as a success and not marked as refused, and the
  // search goes on with the methods that the server still names.
  if (partialSuccess) {
    RecordSucceededMethod();
    return ContinueAuth();
  }
  Auth* cur = m_currentAuth.Get();
  if (auto* k = dynamic_cast<PkBaseAuth*>(cur)) {
    MarkKeyRejected(*k);
    return ContinueAuth();
  }
  if (auto* a = dynamic_cast<PkAutoAuth*>(cur)) {
    if (RefPtr<PkBaseAuth> c = a->CurrentCandidate()) MarkKeyRejected(*c.Get());
    // Starting the automatic method again moves it to its next key. The general search takes over
    // if no key is left or the next one cannot be started.
    if (!TryAuth(m_currentAuth)) ContinueAuth();
    return;
  }
  if (auto* p = dynamic_cast<PwdAuth*>(cur)) {
    // With one of these status names the password is not sent again by way of
    // keyboard-interactive.
    const bool statusStops = Same(authStatusName, u"account-disabled") || Same(authStatusName, u"transient-conflict") ||
                             Same(authStatusName, u"password-expired") || Same(authStatusName, u"password-must-change");
    // The server no longer takes "password" but does take keyboard-interactive. If the method
    // allows the fallback and was no change of password, the same password is tried that way at
    // once, before any other method.
    if (!CommaListContains(m_methodsRemaining.AsSeq(), u"password") &&
        CommaListContains(m_methodsRemaining.AsSeq(), u"keyboard-interactive") && p->m_kbdiFallback &&
        !p->m_changePassword && !statusStops) {
      if (!TryAuth(RefPtr<Auth>(new KbdiPwdAuth(*p)))) ContinueAuth();
      return;
    }
  }
  ContinueAuth();
}

// The last method is recorded before logging, so the event lists the whole chain of methods. After
// that the attempts and keys are let go, as they are no longer needed.
void StrellSshClientUserAuth::HandleUserAuthSuccess() {
  m_lastResponse = respSuccess;
  RecordSucceededMethod();
  if (auto e = NewAuthLog<AuthCompletedLog>(CurrentPkCandidate(m_currentAuth))) {
    e->m_succeededMethods = m_succeededMethods;
    KRO_EMIT(e);
  }
  m_succeededMethods.clear();
  m_succeededMethods.shrink_to_fit();
  ResetAuthState();
}

// Stops the connection if the server's message does not belong to the method in progress. The
// handlers rely on it: the casts of m_currentAuth that follow are not null after this check.
template <class M>
void StrellSshClientUserAuth::RequireCurrent(SeqPtr<WCHAR> text) {
  if (!dynamic_cast<M*>(m_currentAuth.Get())) throw Exit(ErrCls::LocalSshDisconn, 11, text);
}

void StrellSshClientUserAuth::HandleUserAuth_Password_ChangeReq_Unsanitized(SeqPtr<WCHAR> prompt,
                                                                            SeqPtr<WCHAR> language) {
  RequireCurrent<PwdAuth>(u"StrellSshClientUserAuth: SshMsg::UserAuthPwdChangeReq received unexpectedly");
  m_lastResponse = respPwdChangeReq;
  // Keeps the refused attempt with its password. BuildMethodList makes the change request from it,
  // and ContinueAuth can then ask the user for the new password at once.
  m_pwdChangeAuth = RefPtr<PwdAuth>(dynamic_cast<PwdAuth*>(m_currentAuth.Get()));
  m_pwdChangeRequest = RefPtr<PwdAuth::ChangeRequest>(new PwdAuth::ChangeRequest);
  m_pwdChangeRequest->m_prompt = prompt;
  m_pwdChangeRequest->m_language = language;
  if (auto e = NewAuthLog<PwdChangeRequestedLog>(m_currentAuth)) {
    e->m_prompt = prompt;
    e->m_language = language;
    KRO_EMIT(e);
  }
  ContinueAuth();
}

// The server would take the key, so the signed request follows. If the private key is still
// locked, the key is remembered and ContinueAuth can have the user asked for the passphrase.
void StrellSshClientUserAuth::HandleUserAuth_PublicKey_PkOk(SeqPtr<WCHAR>, SeqPtr<unsigned char>) {
  if (!dynamic_cast<PkBaseAuth*>(m_currentAuth.Get()) && !dynamic_cast<PkAutoAuth*>(m_currentAuth.Get()))
    throw Exit(ErrCls::LocalSshDisconn, 11, u"StrellSshClientUserAuth: SshMsg::UserAuthPkOk received unexpectedly");
  m_lastResponse = respPkOk;
  RefPtr<Auth> k = CurrentPkCandidate(m_currentAuth);
  auto* key = dynamic_cast<PkBaseAuth*>(k.Get());
  if (!key)
    throw Exit(ErrCls::LocalSshDisconn, 11, u"StrellSshClientUserAuth: SshMsg::UserAuthPkOk received unexpectedly");
  auto* keypair = dynamic_cast<PkKeypairAuth*>(key);
  bool available = true;
  if (keypair) {
    SshKeys::Keypair& kp = *keypair->m_keypair.Get();
    // Usable without asking: no passphrase, one already given, or a cached one that proves right.
    // For an agent's key the value stays true, as the agent handles that itself.
    available = !kp.m_bPassphraseProtected || kp.m_passphraseOk || (kp.HasCachedPassphrase() && kp.TestPassphrase());
  }
  if (auto e = NewAuthLog<PkAcceptedLog>(k)) {
    // Bit 1 tells that the automatic method found the key, bit 2 that the key is locked and there
    // is no input handler to ask for the passphrase.
    e->m_flags =
        (dynamic_cast<PkAutoAuth*>(m_currentAuth.Get()) ? 1 : 0) | (keypair && !available && !m_inputHandler ? 2 : 0);
    KRO_EMIT(e);
  }
  KeyResultFor(key->GetKey()).pkOk = true;
  if (auto* agent = dynamic_cast<PkAgentAuth*>(key)) {
    RefPtr<PkAgentAuth> copy(new PkAgentAuth(*agent));
    // The mark is set on a copy, and TryAuth then makes this single key the current method in
    // place of the automatic one. This time StartPublicKey signs and does not ask again.
    copy->m_pkOk = true;
    if (!TryAuth(RefPtr<Auth>(copy.Get()))) ContinueAuth();
    return;
  }
  if (available) {
    RefPtr<PkKeypairAuth> copy(new PkKeypairAuth(*keypair));
    copy->m_pkOk = true;
    if (TryAuth(RefPtr<Auth>(copy.Get()))) return;
  }
  // Must come after TryAuth, because StartPublicKey clears it. It lifts the key's priority in
  // BuildMethodList, which leads ContinueAuth to ask for its passphrase.
  m_passphraseAuth = RefPtr<PkKeypairAuth>(keypair);
  ContinueAuth();
}

// Gives up sending the password through keyboard-interactive, without a message to the server. The
// flag keeps this variant out of the later lists, and dropping the open request lets another
// method start afresh.
void StrellSshClientUserAuth::AbortKbdiPwdAttempt(int32_t reason) {
  m_kbdiPwdAborted = true;
  if (auto e = NewAuthLog<KbdiPwdAttemptAbortedLog>(m_currentAuth)) {
    e->m_reason = reason;
    KRO_EMIT(e);
  }
  m_lastResponse = respFailure;
  m_infoRequestPending = false;
  m_infoRequest = RefPtr<KbdiAuth::InfoRequest>();
}

void StrellSshClientUserAuth::HandleUserAuth_Kbdi_InfoRequest_Unsanitized(SeqPtr<WCHAR> name, SeqPtr<WCHAR> instruction,
                                                                          SeqPtr<WCHAR> language,
                                                                          const std::vector<KbdiPrompt>& prompts) {
  RequireCurrent<KbdiAuth>(u"StrellSshClientUserAuth: SshMsg::UserAuthInfoRequest received unexpectedly");
  m_lastResponse = respInfoRequest;
  m_infoRequestPending = true;
  // Stored before anything is tried, as TryAuth reads the number of prompts from here when it
  // answers.
  m_infoRequest = RefPtr<KbdiAuth::InfoRequest>(new KbdiAuth::InfoRequest);
  m_infoRequest->m_name = name;
  m_infoRequest->m_instruction = instruction;
  m_infoRequest->m_language = language;
  m_infoRequest->m_prompts = prompts;
  if (auto e = NewAuthLog<KbdiInfoRequestReceivedLog>(m_currentAuth)) {
    e->m_request = m_infoRequest;
    KRO_EMIT(e);
  }
  // Decides whether the stored password may be sent without asking. It goes out only for a first
  // request with a single prompt that has "password" in its prompt, instruction or name. Otherwise
  // the policy decides: 0 aborts in all three other cases, 1 lets a further request after the
  // answer through to the user, and higher values leave all of them to the user.
  if (auto* kp = dynamic_cast<KbdiPwdAuth*>(m_currentAuth.Get())) {
    const int32_t policy = kp->m_kbdiPwdPolicy;
    if (kp->m_resume) {
      if (policy == 0) AbortKbdiPwdAttempt(0);
    } else if (prompts.size() != 1) {
      if (policy <= 1) AbortKbdiPwdAttempt(1);
    } else if (ContainsNoCase(prompts[0].m_prompt.AsSeq(), "password") || ContainsNoCase(instruction, "password") ||
               ContainsNoCase(name, "password")) {
      if (TryAuth(RefPtr<Auth>(new KbdiPwdAuth_AutoPwdResponse(*kp)))) return;
    } else if (policy <= 1) {
      AbortKbdiPwdAttempt(2);
    }
  }
  ContinueAuth();
}

// The server has chosen a mechanism. It must be one of those offered and have an SSPI package;
// then the credentials are obtained and the first token is sent. Failures here are logged, and the
// search for a method goes on.
void StrellSshClientUserAuth::HandleUserAuth_GssApiWithMic_Response(const Oid& mechanism) {
  RequireCurrent<GmicAuth>(u"StrellSshClientUserAuth: SshMsg::UserAuthGssApiResponse received unexpectedly");
  auto* g = dynamic_cast<GmicAuth*>(m_currentAuth.Get());
  try {
    bool offered = false;
    for (const Oid& o : g->m_mechanisms) offered = offered || o.Compare(mechanism) == 0;
    if (!offered) {
      ncwstring t(u"Unexpected ");
      t.append(DescribeGssMechOid(mechanism).AsSeq());
      t.append(u" mechanism negotiated.");
      throw WStrException(t.AsSeq());
    }
    SeqPtr<WCHAR> package;
    if (mechanism.Compare(KerberosOid()) == 0)
      package = u"Kerberos";
    else if (mechanism.Compare(NtlmOid()) == 0)
      package = u"NTLM";
    else {
      ncwstring t(u"Unrecognized ");
      t.append(DescribeGssMechOid(mechanism).AsSeq());
      t.append(u" mechanism negotiated.");
      throw WStrException(t.AsSeq());
    }
    RefPtr<GmicAuth> copy(new GmicAuth(*g));
    RefPtr<GmicContext> state(new GmicContext);
    state->m_mechanism = mechanism;
    // Integrity is needed for the signature that closes the exchange; ContinueGssContext checks
    // that it was really granted. Delegation is asked for only if the method wants it.
    state->m_contextReq =
        ISC_REQ_MUTUAL_AUTH | ISC_REQ_CONFIDENTIALITY | ISC_REQ_INTEGRITY | (g->m_delegate ? ISC_REQ_DELEGATE : 0);
    copy->m_gssState = RefPtr<GmicAuth::State>(state.Get());
    // The copy becomes current before the credentials are obtained, so the state owns the handles
    // from then on, and a failure is logged with the right method.
    m_currentAuth = RefPtr<Auth>(copy.Get());
    if (auto e = NewLog<GmicMechNegotiatedLog>()) {
      e->m_gmic = copy;
      e->m_negotiatedMech = mechanism;
      KRO_EMIT(e);
    }
    ncwstring packageName(package);
    const SECURITY_STATUS st =
        AcquireCredentialsHandleW(nullptr, packageName.c_str(), SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
                                  nullptr, &state->m_credentials, &state->m_credExpiry);
    if (st != SEC_E_OK) throw WinApiError(u"AcquireCredentialsHandle()", DWORD(st));
  } catch (const WException& x) {
    if (auto e = NewAuthLog<AuthAttemptFailedLog>(m_currentAuth)) {
      e->m_error = ErrorOf(x);
      KRO_EMIT(e);
    }
    return ContinueAuth();
  }
  // There is no token from the server yet, so the first call goes without input.
  if (!ContinueGssContext(nullptr)) ContinueAuth();
}

void StrellSshClientUserAuth::HandleUserAuth_GssApiWithMic_Token(SeqPtr<unsigned char> token) {
  RequireCurrent<GmicAuth>(u"StrellSshClientUserAuth: SshMsg::UserAuthGssApiToken received unexpectedly");
  // SSPI takes the length as a 32-bit value; a longer token would be cut short without notice by
  // the cast below.
  if (token.size() > 0xFFFFFFFFull) throw Exit(ErrCls::Strell, 0, u"StrellSshClientUserAuth: GSSAPI token too long");
  SecBuffer in = {ULONG(token.size()), SECBUFFER_TOKEN | kSecBufferReadOnly, const_cast<unsigned char*>(token.data())};
  SecBufferDesc desc = {SECBUFFER_VERSION, 1, &in};
  if (!ContinueGssContext(&desc)) ContinueAuth();
}

// Just keeps the details with the current method. No other method is started here, because the
// server ends the attempt with a failure message of its own, which does that.
void StrellSshClientUserAuth::HandleUserAuth_GssApiWithMic_Error(uint32_t majorStatus, uint32_t minorStatus,
                                                                 SeqPtr<WCHAR> message, SeqPtr<WCHAR> language) {
  RequireCurrent<GmicAuth>(u"StrellSshClientUserAuth: SshMsg::UserAuthGssApiError received unexpectedly");
  RefPtr<GmicAuth::Error> error(new GmicAuth::Error);
  error->m_majorStatus = majorStatus;
  error->m_minorStatus = minorStatus;
  error->m_message = message;
  error->m_language = language;
  RefPtr<GmicAuth> copy(new GmicAuth(*dynamic_cast<GmicAuth*>(m_currentAuth.Get())));
  copy->m_error = error;
  m_currentAuth = RefPtr<Auth>(copy.Get());
}

// As with the error message, the token is only stored. It is not passed to SSPI and gets no
// answer.
void StrellSshClientUserAuth::HandleUserAuth_GssApiWithMic_ErrTok(SeqPtr<unsigned char> token) {
  RequireCurrent<GmicAuth>(u"StrellSshClientUserAuth: SshMsg::UserAuthGssApiErrTok received unexpectedly");
  RefPtr<GmicAuth::ErrTok> errTok(new GmicAuth::ErrTok);
  errTok->m_token.resize(token.size());
  for (uint64_t i = 0; i < token.size(); ++i) errTok->m_token[i] = token[i];
  RefPtr<GmicAuth> copy(new GmicAuth(*dynamic_cast<GmicAuth*>(m_currentAuth.Get())));
  copy->m_errTok = errTok;
  m_currentAuth = RefPtr<Auth>(copy.Get());
}

// Takes the context one step further and sends the resulting token; once the context stands, it
// adds the signature that completes the attempt. True means that something was sent, false that
// the failure is logged and the caller must go on with another method.
bool StrellSshClientUserAuth::ContinueGssContext(SecBufferDesc* input) {
  auto* g = dynamic_cast<GmicAuth*>(m_currentAuth.Get());
  auto* s = g ? dynamic_cast<GmicContext*>(g->m_gssState.Get()) : nullptr;
  const bool kerberos = s && s->m_mechanism.Compare(KerberosOid()) == 0;
  auto failed = [&](const ErrorInfo& error) {
    if (auto e = NewAuthLog<AuthAttemptFailedLog>(m_currentAuth)) {
      e->m_error = error;
      // The target name was derived and not given by the user, so it is added to the log as a
      // possible cause of the Kerberos failure.
      if (kerberos && HasSpn() && m_settings->m_servicePrincipalNameDeduced) e->m_deducedTargetName = GetSpn();
      KRO_EMIT(e);
    }
    return false;
  };
  // A token came before the server had chosen a mechanism, so there is no context to continue.
  if (!s) return failed(ErrorText(u"No GSSAPI context."));
  datavect<unsigned char> out;
  out.resize(0x10000);
  SecBuffer outBuf = {0x10000, SECBUFFER_TOKEN, out.data()};
  SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuf};
  ncwstring target;
  if (kerberos && HasSpn()) target = GetSpn();
  // The first call must pass null for the existing context and have a new one made; the later
  // calls continue the one stored in m_context.
  const bool haveContext = s->m_context.dwLower != ~ULONG_PTR(0) || s->m_context.dwUpper != ~ULONG_PTR(0);
  const SECURITY_STATUS st = InitializeSecurityContextW(
      &s->m_credentials, haveContext ? &s->m_context : nullptr, kerberos && HasSpn() ? target.c_str() : nullptr,
      s->m_contextReq, 0, SECURITY_NATIVE_DREP, input, 0, &s->m_context, &outDesc, &s->m_contextAttrs, &s->m_expiry);
  // Any other status is a failure, even one that SSPI does not count as an error.
  if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) {
    Wipe(out);
    return failed(ErrorOf(WinApiError(u"InitializeSecurityContext()", DWORD(st))));
  }
  out.resize(outBuf.cbBuffer <= 0x10000 ? outBuf.cbBuffer : 0);
  // The server has to answer this token. Its reply comes back through
  // HandleUserAuth_GssApiWithMic_Token for the next step.
  if (st == SEC_I_CONTINUE_NEEDED) {
    SendUserAuth_GssApiWithMic_Token(ViewOf(out));
    Wipe(out);
    return true;
  }
  s->m_established = true;
  // Without integrity the context cannot give the signature that the method ends with, so the
  // attempt fails here.
  if (!(s->m_contextAttrs & ISC_RET_INTEGRITY)) {
    Wipe(out);
    return failed(ErrorText(u"Integrity protection not available."));
  }
  // Missing delegation is logged but does not stop the attempt, as the login itself does not
  // depend on it.
  if (g->m_delegate && !(s->m_contextAttrs & ISC_RET_DELEGATE))
    if (auto e = NewLog<GmicDelegRejectedLog>()) {
      e->m_gmic = RefPtr<GmicAuth>(g);
      KRO_EMIT(e);
    }
  // Must be the name sent in the first request, since the server builds the same data to check the
  // signature.
  const SeqPtr<WCHAR> user = g->m_sendUserName == 1 ? SeqPtr<WCHAR>() : GssUserName(g->m_sendUserName);
  datavect<unsigned char> data;
  ConstructAuthBlob_GssApi(data, SessionId(), user, u"gssapi-with-mic");
  datavect<unsigned char> mic;
  mic.resize(0x10000);
  SecBuffer buffers[2] = {{ULONG(data.size()), SECBUFFER_DATA, data.data()}, {0x10000, SECBUFFER_TOKEN, mic.data()}};
  SecBufferDesc desc = {SECBUFFER_VERSION, 2, buffers};
  const SECURITY_STATUS ms = MakeSignature(&s->m_context, 0, &desc, 0);
  bool ok = false;
  if (ms < 0 || ms == kSecIRenegotiate) {
    failed(ErrorOf(WinApiError(u"MakeSignature()", DWORD(ms))));
  } else {
    mic.resize(buffers[1].cbBuffer <= 0x10000 ? buffers[1].cbBuffer : 0);
    if (mic.size() == 0) {
      failed(ErrorText(u"MakeSignature() did not fail but did not return a signature."));
    } else {
      // The last token goes before the signature, because the server needs it to complete its
      // context and check the signature. Both are sent only once the signature exists, so a
      // failure leaves nothing half sent.
      if (out.size()) SendUserAuth_GssApiWithMic_Token(ViewOf(out));
      SendUserAuth_GssApiWithMic_Mic(ViewOf(mic));
      Started();
      ok = true;
    }
  }
  Wipe(data);
  Wipe(mic);
  Wipe(out);
  return ok;
}

// --- error texts ------------------------------------------------------------------

ErrorInfo SshClient::ErrorText(SeqPtr<WCHAR> text) {
  ErrorInfo e;
  e.SetException(WStrException(text));
  return e;
}

ErrorInfo SshClient::ErrorOf(const WException& x) {
  ErrorInfo e;
  e.SetException(x);
  return e;
}

ErrorInfo SshClient::ErrorOf(const RefPtr<QtError>& q) {
  ErrorInfo e;
  e.SetQtError(q);
  return e;
}
