// Client-key selection: keys from the settings' parameters, the profile
// file, the global keypair store and the SSH agents become public-key
// methods; what cannot be used is reported, not thrown.
#include <cstdio>
#include <vector>

#include "base/PemlibBase.h"
#include "crypto/ClientKey.h"
#include "crypto/Keypair.h"
#include "crypto/Xe.h"
#include "platform/Time.h"
#include "platform/Wait.h"
#include "ssh/client/ProfileFile.h"
#include "ssh/client/SshClientSettings.h"
#include "ssh/client/agent/AuthAgentRequestThread.h"
#include "ssh/client/keys/KeypairManager.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/messages/QtAuthAgentRequestIdentities.h"

namespace SshClient {

namespace {

using WStr = basic_ncstring<WCHAR>;

// The whole time allowed for agents in one call: LoadClientKeys shares it between both agents,
// LoadAgentKeys spends it on one.
constexpr uint32_t kAgentWaitMs = 5000;

// Makes an owning string of a literal, so that message parts can be joined with +.
WStr Lit(const char16_t* s) { return WStr(SeqPtr<WCHAR>(s)); }

// The largest value, 4294967295, takes ten digits and a terminator, so 16 bytes are enough. The
// digits are ASCII, so widening them one by one is correct.
WStr Decimal(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u", v);
  WStr out;
  for (const char* c = buf; *c; ++c) out.push_back(static_cast<WCHAR>(*c));
  return out;
}

// " " and the error's text, then "." unless the text ends with one.
void AppendDetails(WStr& text, const ErrorInfo& error) {
  // An error without text adds no space. "Error contacting Pageant." then stays as it is, since it
  // already ends with a full stop.
  const WStr details = error.Describe();
  if (details.size()) {
    text.push_back(u' ');
    text.append(details.AsSeq());
  }
  // The size is tested first because an empty text has no last character to look at.
  if (!text.size() || text[text.size() - 1] != u'.') text.push_back(u'.');
}

// Not thrown in this code: it is built only to be turned into an ErrorInfo when an agent misses
// the deadline.
class UnresponsiveAgent : public WException {
 public:
  SeqPtr<WCHAR> GetDescription() const override { return u"The agent is unresponsive."; }
};

// An empty callback is allowed and drops the message. Otherwise the callback runs at once on the
// calling thread, before the key search goes on.
void Report(const Settings::MessageCallback& cb, const RefPtr<Settings::Message>& m) {
  if (cb) cb(m);
}

// Reasons: 0 no such key, 1 source not available, 2 error while retrieving, 3 not usable with the
// current crypto provider. KeypairFailure::Describe chooses its text by these numbers, so both
// must change together. The error is copied into the message, so the caller may pass a local.
void KeypairFailed(const Settings::MessageCallback& cb, uint32_t reason, const Settings::KeypairLocation& where,
                   const WStr& keyText = WStr(), const ErrorInfo* error = nullptr) {
  if (!cb) return;
  RefPtr<Settings::KeypairFailure> m(new Settings::KeypairFailure);
  m->m_reason = reason;
  m->m_location = where;
  m->m_keyText = keyText;
  if (error) m->m_error = *error;
  Report(cb, RefPtr<Settings::Message>(m.Get()));
}

// Reasons 0, 1 and 3 mean much the same as for keypairs, but 2 is a failure to contact the agent
// and 4 a key blob that could not be decoded.
void AgentKeyFailed(const Settings::MessageCallback& cb, uint32_t reason, const Settings::AgentKeyLocation& where,
                    const WStr& keyText = WStr(), const ErrorInfo* error = nullptr) {
  if (!cb) return;
  RefPtr<Settings::AgentKeyFailure> m(new Settings::AgentKeyFailure);
  m->m_reason = reason;
  m->m_location = where;
  m->m_keyText = keyText;
  if (error) m->m_error = *error;
  Report(cb, RefPtr<Settings::Message>(m.Get()));
}

// Reports a whole source instead of one key. Stores are 0 profile, 1 global settings, 2 OpenSSH
// agent and 3 Pageant, the numbering KeyStoreFailure::Describe expects.
void StoreFailed(const Settings::MessageCallback& cb, uint32_t store, const ErrorInfo& error) {
  if (!cb) return;
  RefPtr<Settings::KeyStoreFailure> m(new Settings::KeyStoreFailure);
  m->m_store = store;
  m->m_error = error;
  Report(cb, RefPtr<Settings::Message>(m.Get()));
}

ErrorInfo ErrorOfException(const WException& e) {
  ErrorInfo i;
  // The system error has to be tested first: SetException accepts any WException, so it would also
  // take a SystemError and bypass its own setter.
  if (const auto* s = dynamic_cast<const SystemError*>(&e)) i.SetSystemError(*s);
  else i.SetException(e);
  return i;
}

// The token's descriptive text; empty when the module cannot give it.
WStr TokenText(const SshKeys::KeypairToken& t) {
  // The text only accompanies a failure report, so an Xe error here must not end the search for
  // other keys.
  try {
    return t.GetInfoString(0);
  } catch (const Xe::XeException&) {
    return WStr();
  }
}

// An agent identity as a method; null after reporting why it cannot be.
RefPtr<PkAgentAuth> AgentMethod(const QtAuthAgentIdentity& id, const Settings::AgentKeyLocation& where,
                                const Settings::MessageCallback& cb) {
  RefPtr<SshKeys::ClientKey> key;
  // A missing blob becomes an empty view, so the null reference is not followed; the ClientKey
  // constructor then decides what to make of it.
  const SeqPtr<unsigned char> blob = id.m_keyBlob ? id.m_keyBlob->GetData() : SeqPtr<unsigned char>();
  try {
    uint64_t info = 0;
    key = RefPtr<SshKeys::ClientKey>(new SshKeys::ClientKey(blob, info));
  } catch (const DecodeErr& e) {
    // Undecodable blobs get reason 4 and Xe errors reason 3, because the user sees a different
    // text for each. Other exceptions pass through to the caller.
    const ErrorInfo error = ErrorOfException(e);
    AgentKeyFailed(cb, 4, where, WStr(), &error);
    return RefPtr<PkAgentAuth>();
  } catch (const Xe::XeException& e) {
    const ErrorInfo error = ErrorOfException(e);
    AgentKeyFailed(cb, 3, where, WStr(), &error);
    return RefPtr<PkAgentAuth>();
  }
  // A comment already held by the key wins; the agent's comment only fills an empty one.
  if (key->m_comment.size() == 0 && id.m_comment) key->m_comment = WStr(id.m_comment->AsSeq());
  return RefPtr<PkAgentAuth>(new PkAgentAuth(PkAgentAuth::Source{where.m_agent, where.m_position}, key));
}

// Returns while the request may still be running. Wait with WaitResult before reading its state or
// answer.
RefPtr<AuthAgent::RequestResult> AskAgent(uint32_t agent) {
  return AuthAgent::StartRequestIdentities(AuthAgent::AgentCtrl(agent),
                                           RefPtrConst<QuantumS>(new QtAuthAgentRequestIdentities));
}

// Waits for a result until the deadline (tick count); false on time-out,
// and the request is then abandoned.
bool WaitResult(AuthAgent::RequestResult& r, uint64_t deadline) {
  const uint64_t now = GetTickCount64();
  // A passed deadline gives a wait of 0, since the unsigned subtraction would wrap. With a
  // deadline of 10000, a tick count of 7500 leaves 2500 ms and 12000 leaves 0. A zero wait still
  // accepts a result that is already there.
  const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  // Anything but a signalled event counts as a time-out, a failed wait included.
  if (WaitForSingleObject(r.GetEvent()->Get(), left) == WAIT_OBJECT_0) return true;
  r.Abandon();
  return false;
}

// The request describes its failure as text, so it is wrapped in an exception object to fit the
// ErrorInfo carried by the messages.
ErrorInfo DescriptionError(const AuthAgent::RequestResult& r) {
  ErrorInfo e;
  e.SetException(WStrException(r.Describe()));
  return e;
}

// The usable keypairs of a token map as candidates; the others reported.
void TakeTokens(const Settings::ProfileKeypairs& tokens, uint32_t source, const Settings::MessageCallback& cb,
                std::vector<RefPtr<PkKeypairAuth>>& out) {
  for (const auto& [slot, token] : tokens) {
    // An empty slot is passed over without a report; only a token that yields no verified keypair
    // is reported.
    if (!token) continue;
    RefPtr<SshKeys::Keypair> kp = token->GetVerifiedKeypairNonConst();
    if (kp) {
      out.push_back(RefPtr<PkKeypairAuth>(new PkKeypairAuth(PkKeypairAuth::Source{source, slot}, kp, false)));
    } else {
      KeypairFailed(cb, 3, Settings::KeypairLocation{source, slot}, TokenText(token.GetRef()));
    }
  }
}

}  // namespace

// --- messages ----------------------------------------------------------------------

basic_ncstring<WCHAR> Settings::KeypairFailure::Describe() const {
  // Sources are 0 profile and 1 global; any other number is worded as a parameter.
  const char16_t* place = m_location.m_source == 0   ? u"in the profile at location"
                          : m_location.m_source == 1 ? u"at global location"
                                                     : u"at parameter position";
  WStr t;
  switch (m_reason) {
    case 0:
      t = Lit(u"The client key ") + Lit(place) + Lit(u" ") + Decimal(m_location.m_index) + Lit(u" does not exist.");
      return t;
    case 1:
      return Lit(m_location.m_source == 0   ? u"Client keys from profile file are not available."
                 : m_location.m_source == 1 ? u"Global client keys are disabled."
                                            : u"Parameter-supplied client keys are not available.");
    case 3:
      return Lit(u"The client key was found ") + Lit(place) + Lit(u" ") + Decimal(m_location.m_index) +
             Lit(u", but it is not supported by the current crypto provider.");
    // Reason 2 arrives here, as does any number without a case of its own.
    default:
      t = Lit(u"Error retrieving client key ") + Lit(place) + Lit(u" ") + Decimal(m_location.m_index) + Lit(u".");
      AppendDetails(t, m_error);
      return t;
  }
}

basic_ncstring<WCHAR> Settings::AgentKeyFailure::Describe() const {
  // Agent 1 is Pageant; any other number is named as the OpenSSH agent.
  const WStr agent = Lit(m_location.m_agent == 1 ? u"Pageant" : u"OpenSSH agent");
  const WStr nr = Decimal(m_location.m_position);
  WStr t;
  switch (m_reason) {
    case 0:
      return Lit(u"The client key on ") + agent + Lit(u" at position ") + nr + Lit(u" does not exist.");
    case 1:
      return agent + Lit(u" is not available.");
    case 2:
      t = Lit(u"Error contacting ") + agent + Lit(u".");
      AppendDetails(t, m_error);
      return t;
    case 3:
      return Lit(u"The client key was found on ") + agent + Lit(u" at position ") + nr +
             Lit(u", but it is not supported by the current crypto provider.");
    // Reason 4, a blob that could not be decoded, is worded here.
    default:
      t = Lit(u"Failed to decode client key from ") + agent + Lit(u" at position ") + nr + Lit(u".");
      AppendDetails(t, m_error);
      return t;
  }
}

basic_ncstring<WCHAR> Settings::KeyStoreFailure::Describe() const {
  const char16_t* store = m_store == 0   ? u"profile file"
                          : m_store == 1 ? u"global settings"
                          : m_store == 2 ? u"OpenSSH agent"
                          : m_store == 3 ? u"Pageant"
                                         : u"unknown store";
  WStr t = Lit(u"Could not retrieve client keys from ") + Lit(store) + Lit(u".");
  AppendDetails(t, m_error);
  return t;
}

// --- operations --------------------------------------------------------------------

bool Settings::LoadClientKeys(const ProfileKeypairs& profileKeys, MessageCallback callback) {
  // Keypairs and agent keys are gathered apart because PkAutoAuth takes them as two lists.
  std::vector<RefPtr<PkKeypairAuth>> keypairs;
  std::vector<RefPtr<PkAgentAuth>> agentKeys;
  // Both agents are asked at once; a missing or hanging one costs one wait.
  RefPtr<AuthAgent::RequestResult> asked[2] = {AskAgent(0), AskAgent(1)};
  // The clock starts before the local keys are read, so time spent on the global store counts
  // towards the agents' five seconds while they prepare their answers.
  const uint64_t deadline = GetTickCount64() + kAgentWaitMs;

  // Parameter keys are already keypairs, so they skip the token check that profile and global keys
  // go through.
  for (const auto& [pos, kp] : m_paramKeypairs)
    if (kp) keypairs.push_back(RefPtr<PkKeypairAuth>(new PkKeypairAuth(PkKeypairAuth::Source{2, pos}, kp, false)));
  TakeTokens(profileKeys, 0, callback, keypairs);
  // Either flag keeps the global store closed, and nothing is reported, unlike in AddInitAuth,
  // where the caller asked for one particular key.
  if (!m_noGlobalSettings && !m_noGlobalKeypairs) {
    try {
      RefPtr<KeypairManager> store(new KeypairManager);
      store->Update(true);
      TakeTokens(store->GetKeypairs(), 1, callback, keypairs);
    } catch (const Pemlib::BaseExceptionEx<unsigned long>& e) {
      // A store that cannot be read costs only its own keys; the agents are still queried.
      StoreFailed(callback, 1, ErrorOfException(e));
    }
  }

  for (uint32_t agent = 0; agent < 2; ++agent) {
    AuthAgent::RequestResult& r = asked[agent].GetRef();
    // Agent 0 reports as store 2 and agent 1 as store 3.
    const uint32_t store = agent == 0 ? 2 : 3;
    // Both agents share one deadline: if the first uses up all 5000 ms, the second gets no further
    // wait, but an answer it has already given is still taken.
    if (!WaitResult(r, deadline)) {
      StoreFailed(callback, store, ErrorOfException(UnresponsiveAgent()));
      continue;
    }
    const uint32_t state = r.GetState();
    // An agent that is not available is an ordinary case here and is skipped silently.
    // LoadAgentKeys reports it.
    if (state == AuthAgent::StateUnavailable) continue;
    if (state != AuthAgent::StateAnswered) {
      StoreFailed(callback, store, DescriptionError(r));
      continue;
    }
    RefPtr<QtAuthAgentIdentitiesAnswer> answer = r.GetIdentitiesAnswer();
    // A missing answer or key list counts as no keys.
    const uint64_t n = answer && answer->m_keys ? answer->m_keys->Size() : 0;
    for (uint64_t i = 0; i < n; ++i) {
      // Positions count from 1, so the key at index 0 is reported and stored as position 1. A key
      // that fails has been reported by AgentMethod, and the loop goes on.
      RefPtr<PkAgentAuth> m =
          AgentMethod(*answer->m_keys->At(i), AgentKeyLocation{agent, static_cast<uint32_t>(i + 1)}, callback);
      if (m) agentKeys.push_back(m);
    }
  }

  RefPtr<PkAutoAuth> method(new PkAutoAuth(keypairs, agentKeys));
  // Without a single candidate no method is added, and false tells the caller so. The failures
  // were reported on the way.
  if (method->m_candidates.empty()) return false;
  m_authMethods.push_back(method.Get());
  return true;
}

bool Settings::LoadClientKeys(MessageCallback callback) {
  ProfileKeypairs keys;
  if (m_profileFile && !m_noProfileKeypairs) {
    try {
      keys = m_profileFile->GetKeypairs();
    } catch (const WException& e) {
      StoreFailed(callback, 0, ErrorOfException(e));
      // The profile then contributes no keys, but the other sources are still tried below.
      keys.clear();
    }
  }
  return LoadClientKeys(keys, callback);
}

bool Settings::AddInitAuth(const KeypairLocation& location, MessageCallback callback) {
  // For sources 1 and 2 this map stays empty; the overload called at the end does not look at it
  // for them.
  ProfileKeypairs keys;
  if (location.m_source == 0) {
    if (m_noProfileKeypairs && m_profileFile) {
      try {
        keys = m_profileFile->GetKeypairs();
      } catch (const WException& e) {
        const ErrorInfo error = ErrorOfException(e);
        KeypairFailed(callback, 2, location, WStr(), &error);
        return false;
      }
    } else {
      KeypairFailed(callback, 1, location);
      return false;
    }
  }
  return AddInitAuth(location, keys, callback);
}

bool Settings::AddInitAuth(const KeypairLocation& location, const ProfileKeypairs& profileKeys,
                           MessageCallback callback) {
  RefPtr<SshKeys::Keypair> keypair;
  // Each case either leaves a non-null keypair or reports the reason and returns false, so the
  // method built after the switch has a key. A new source must keep to this.
  switch (location.m_source) {
    case 2: {
      auto it = m_paramKeypairs.find(location.m_index);
      if (it == m_paramKeypairs.end() || !it->second) {
        KeypairFailed(callback, 0, location);
        return false;
      }
      keypair = it->second;
      break;
    }
    case 1: {
      // The caller named a global key, so a disabled store is reported as reason 1 and not passed
      // over.
      if (m_noGlobalSettings || m_noGlobalKeypairs) {
        KeypairFailed(callback, 1, location);
        return false;
      }
      RefPtr<SshKeys::KeypairToken> token;
      try {
        RefPtr<KeypairManager> store(new KeypairManager);
        token = store->Find(location.m_index);
      } catch (const InvalidArgument&) {
        // InvalidArgument from the lookup is taken to mean that no key has this number, so it gets
        // reason 0 and not the general retrieval error.
        KeypairFailed(callback, 0, location);
        return false;
      } catch (const Pemlib::BaseExceptionEx<unsigned long>& e) {
        const ErrorInfo error = ErrorOfException(e);
        KeypairFailed(callback, 2, location, WStr(), &error);
        return false;
      }
      // No token and a token without a verified keypair both end as reason 3; only the latter can
      // supply a key text.
      keypair = token ? token->GetVerifiedKeypairNonConst() : RefPtr<SshKeys::Keypair>();
      if (!keypair) {
        KeypairFailed(callback, 3, location, token ? TokenText(token.GetRef()) : WStr());
        return false;
      }
      break;
    }
    case 0: {
      auto it = profileKeys.find(location.m_index);
      if (it == profileKeys.end() || !it->second) {
        KeypairFailed(callback, 0, location);
        return false;
      }
      keypair = it->second->GetVerifiedKeypairNonConst();
      if (!keypair) {
        KeypairFailed(callback, 3, location, TokenText(it->second.GetRef()));
        return false;
      }
      break;
    }
    default:
      // An unknown source is an error of the calling code, so it is thrown and not sent to the
      // callback.
      throw WLitException(u"SshClient::Settings::AddInitAuth: Unrecognized PkKeypairAuth::Location");
  }
  RefPtr<PkKeypairAuth> method(new PkKeypairAuth(PkKeypairAuth::Source{location.m_source, location.m_index}, keypair, false));
  // The method goes to the end of the list, and there is no check for duplicates: asking for the
  // same location twice adds two methods.
  m_authMethods.push_back(method.Get());
  return true;
}

bool Settings::LoadAgentKeys(const AgentKeyLocation& location, MessageCallback callback) {
  RefPtr<AuthAgent::RequestResult> r = AskAgent(location.m_agent);
  // This deadline is fresh for each call, so loading several keys one by one can wait up to five
  // seconds for every one.
  if (!WaitResult(r.GetRef(), GetTickCount64() + kAgentWaitMs)) {
    const ErrorInfo error = ErrorOfException(UnresponsiveAgent());
    AgentKeyFailed(callback, 2, location, WStr(), &error);
    return false;
  }
  const uint32_t state = r->GetState();
  if (state == AuthAgent::StateUnavailable) {
    AgentKeyFailed(callback, 1, location);
    return false;
  }
  if (state != AuthAgent::StateAnswered) {
    const ErrorInfo error = DescriptionError(r.GetRef());
    AgentKeyFailed(callback, 2, location, WStr(), &error);
    return false;
  }
  RefPtr<QtAuthAgentIdentitiesAnswer> answer = r->GetIdentitiesAnswer();
  const uint64_t n = answer && answer->m_keys ? answer->m_keys->Size() : 0;
  // Positions count from 1. With three keys, 1 to 3 are accepted, while 0 and 4 give reason 0. The
  // test for 0 also protects the subtraction below from wrapping.
  if (location.m_position == 0 || location.m_position > n) {
    AgentKeyFailed(callback, 0, location);
    return false;
  }
  RefPtr<PkAgentAuth> m = AgentMethod(*answer->m_keys->At(location.m_position - 1), location, callback);
  // AgentMethod has already reported the reason, so a second report here would duplicate it.
  if (!m) return false;
  m_authMethods.push_back(m.Get());
  return true;
}

}  // namespace SshClient
