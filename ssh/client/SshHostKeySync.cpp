// Keeping the host-key stores in step with the keys the server announces
// after the login ("hostkeys-00@openssh.com"): unknown keys are proven
// ("hostkeys-prove-00@openssh.com") and saved as automatically accepted,
// automatically accepted keys the server no longer announces are erased;
// keys a person accepted stay.
#include "ssh/client/SshHostKeySync.h"

#include <type_traits>

#include "base/PemlibBase.h"
#include "base/TextConv.h"
#include "crypto/TextEncodings.h"
#include "crypto/Xe.h"
#include "framework/QtOutPort.h"
#include "framework/StrellCtlST.h"
#include "ssh/client/SshNameList.h"
#include "ssh/client/StrellSshClientSession.h"
#include "ssh/messages/QtSshSendRequest.h"

namespace {

using SshClient::Bytes;
using SshClient::ForEachName;
using SshClient::ListHas;

// Works out, for one server, which host keys the stores gain and lose, in steps that share the
// state in m_hostKeySync. HandleHostKeysRequest lists the stores and sorts the announced keys into
// known ones and ones to prove; HandleHostKeysProveReply drops those whose signature does not
// verify; FinishHostKeySync saves and erases. With nothing to prove, the first step calls the last
// directly. Keys and signatures are paired by position alone, so the order of m_proveKeys must not
// change between the request and its reply. The free functions build and read the SSH strings
// these messages and the signed data consist of.
constexpr const WCHAR* kProveName = u"hostkeys-prove-00@openssh.com";

using KeyList = std::vector<RefPtr<SshKeys::HostKey>>;

// Compares the public-key blobs only; host, port, origin and comment play no part, so a key
// decoded from the announcement matches its stored copy.
bool HoldsSame(const KeyList& list, const SshKeys::HostKey& key) {
  for (const auto& k : list)
    if (SshClient::SameHostKey(k.GetRef(), key)) return true;
  return false;
}

SeqPtr<WCHAR> TextOf(const RefPtr<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }

}  // namespace

namespace SshClient {

// Most significant byte first, as SSH writes its integers: 258 (0x00000102) becomes 00 00 01 02.
void AppendWord32(datavect<unsigned char>& out, uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  out.insert(out.end(), b, b + 4);
}

// The length field has 32 bits, so the bytes must number fewer than 2^32. Empty input still writes
// its four zero bytes, which keeps the strings after it readable.
void AppendSshBytes(datavect<unsigned char>& out, SeqPtr<unsigned char> bytes) {
  AppendWord32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.data(), bytes.data() + bytes.size());
}

// The length written counts UTF-8 bytes, not UTF-16 units, so the conversion has to come first.
void AppendSshString(datavect<unsigned char>& out, SeqPtr<WCHAR> text) {
  basic_ncstring<char> utf8;
  Utf16ToUtf8(text, utf8);
  AppendSshBytes(out, SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size()));
}

// Walks the data with one offset. 00 00 00 02 61 62 00 00 00 05 63 gives one string, 61 62: the
// second length, 5, exceeds the single byte left and ends the loop.
std::vector<datavect<unsigned char>> ReadSshStrings(SeqPtr<unsigned char> data) {
  std::vector<datavect<unsigned char>> out;
  uint64_t at = 0;
  while (at < data.size()) {
    // Compares what is left instead of computing at + 4, and so keeps the four reads below inside
    // the data.
    if (data.size() - at < 4) break;
    const uint64_t n = (uint64_t(data[at]) << 24) | (uint64_t(data[at + 1]) << 16) | (uint64_t(data[at + 2]) << 8) |
                       uint64_t(data[at + 3]);
    at += 4;
    // By now at has moved past the length field and is at most data.size(), so the subtraction
    // cannot wrap. A length of 0 passes and yields an empty string, which keeps its place in the
    // result.
    if (n > data.size() - at) break;
    out.emplace_back(data.data() + at, n);
    at += n;
  }
  return out;
}

// The server signs exactly these bytes, so order and framing must match its side to the byte. The
// session identifier ties a proof to this connection; one made for another session does not verify
// here.
datavect<unsigned char> HostKeyProveData(SeqPtr<unsigned char> sessionId, SeqPtr<unsigned char> blob) {
  datavect<unsigned char> d;
  AppendSshString(d, SeqPtr<WCHAR>(kProveName, std::char_traits<char16_t>::length(kProveName)));
  AppendSshBytes(d, sessionId);
  AppendSshBytes(d, blob);
  return d;
}

}  // namespace SshClient

// Does nothing before the login has succeeded, without a session identifier (the proofs sign it),
// or with both stores switched off. A key accepted without being stored also stops it, since the
// synchronisation would write to the stores what was accepted for this connection only.
void StrellSshClientSession::HandleHostKeysRequest(const QtSshRequest& q) {
  if (!m_userAuthSuccess || m_sessionId.empty() || m_hostKeyAcceptedUnstored ||
      (!GlobalStoreInUse() && !ProfileKeysInUse()))
    return;
  // 1, 2. A new announcement replaces the running synchronisation; a reply
  // to its prove request can no longer arrive.
  if (m_hostKeySync && m_logger) {
    auto e = NewEvent<SshClient::HkSyncAbortedLog>();
    e->m_reason = 0;
    Post(e);
  }
  if (m_logger) Post(NewEvent<SshClient::HkSyncStartedLog>());
  // Has to come before the new state: a reply to the earlier request would otherwise be matched by
  // position against the new list of keys.
  GetController()->UnlinkAndClear(&m_inProveReply);
  m_hostKeySync.reset(new SshClient::HostKeySyncState);
  SshClient::HostKeySyncState& st = *m_hostKeySync;
  // Created even without a logger, because its counters and its two NotAccessible flags also steer
  // FinishHostKeySync.
  st.m_doneLog = NewEvent<SshClient::HkSyncDoneLog>();

  const QtConnect& c = m_settings->m_connect.GetRef();
  const SeqPtr<WCHAR> host = c.m_host ? c.m_host->AsSeq() : SeqPtr<WCHAR>();
  // 3. The global store.
  if (GlobalStoreInUse()) {
    try {
      const basic_ncstring<WCHAR> hostPart = NameToSha256Base32(host);
      RefPtr<SshClient::HostKeyManager> store(new SshClient::HostKeyManager);
      st.m_globalKeys = SshClient::ListStoredHostKeys(hostPart.AsSeq(), c.m_port);
      // Set last, after the listing succeeded: a non-null m_globalStore tells the later steps that
      // m_globalKeys is complete. After a failed listing it stays null and the global store is
      // neither written nor erased from.
      st.m_globalStore = store;
    } catch (const WException& x) {
      if (m_logger) {
        auto e = NewEvent<SshClient::HkSyncGlobalKeysListFailedLog>();
        e->m_error = SshClient::ErrorFromException(x);
        Post(e);
      }
      st.m_doneLog->m_globalNotAccessible = true;
    }
  }
  // 4. The profile's host keys.
  if (ProfileKeysInUse()) {
    const RefPtr<SshClient::ProfileFile>& profile = m_settings->m_profileFile;
    try {
      // The profile holds keys of more than one server; only those of this host and port may be
      // compared, and later erased.
      for (const auto& k : profile->GetHostKeys())
        if (SshClient::SameServer(k.GetRef(), host, c.m_port)) st.m_profileKeys.push_back(k);
      // The same rule as for the global store: set only once the keys have been read without an
      // exception.
      st.m_profile = profile;
      st.m_doneLog->m_profile = RefPtrConst<QtStr>(profile->GetPath().Get());
    } catch (const WException& x) {
      if (m_logger) {
        auto e = NewEvent<SshClient::HkSyncProfileKeysListFailedLog>();
        e->m_profile = RefPtrConst<QtStr>(profile->GetPath().Get());
        e->m_error = SshClient::ErrorFromException(x);
        Post(e);
      }
      st.m_doneLog->m_profileNotAccessible = true;
    }
  }
  // 5. The announced keys.
  const SeqPtr<unsigned char> data = q.m_data ? q.m_data->GetData() : SeqPtr<unsigned char>();
  const SeqPtr<WCHAR> configured = TextOf(m_settings->m_hostKeyAlgs);
  for (const auto& blob : SshClient::ReadSshStrings(data)) {
    ++st.m_doneLog->m_received;
    RefPtr<SshKeys::HostKey> key;
    try {
      uint64_t info = 0;
      key = RefPtr<SshKeys::HostKey>(new SshKeys::HostKey(host, c.m_port, Bytes(blob), info));
      // Marks the key as accepted automatically. The erase step looks for this value in stored
      // keys, and SetHostKeyComment words its text by it.
      key->m_data.m_origin = 1;
    } catch (const WException& x) {
      // One unreadable blob costs only itself; the loop goes on with the next key.
      ++st.m_doneLog->m_notDecoded;
      if (m_logger) {
        auto e = NewEvent<SshClient::HkSyncKeyDecodeFailedLog>();
        e->m_format = SshClient::KeyFormatName(Bytes(blob));
        e->m_error.SetException(x);
        Post(e);
      }
      continue;
    }
    // Tested before the algorithms, so a stored key counts as announced even if the configuration
    // no longer allows its algorithms, and is not erased for that reason.
    if (HoldsSame(st.m_globalKeys, key.GetRef()) || HoldsSame(st.m_profileKeys, key.GetRef())) {
      st.m_knownKeys.push_back(key);
      continue;
    }
    bool usable = false;
    // One shared name is enough. An RSA key whose names include rsa-sha2-512 and ssh-rsa is usable
    // when the configuration lists just rsa-sha2-512.
    ForEachName(key->GetInfoString(2).AsSeq(), [&](SeqPtr<WCHAR> n) { usable = usable || ListHas(configured, n); });
    if (!usable) {
      ++st.m_doneLog->m_rejected;
      continue;
    }
    // With neither store readable there is nowhere to save the key, so no proof is asked for; the
    // list stays empty and the synchronisation finishes below.
    if (st.m_globalStore || st.m_profile) st.m_proveKeys.push_back(key);
  }
  // 6. Prove the unknown keys, or finish at once.
  if (st.m_proveKeys.empty()) return FinishHostKeySync();
  RefPtr<QtBytes> prove(new QtBytes);
  // The blobs go out in list order, and the signatures are expected back in the same order.
  for (const auto& k : st.m_proveKeys) SshClient::AppendSshBytes(prove->GetWritable(), Bytes(k->m_data.m_publicKey));
  RefPtr<QtSshRequest> request(
      new QtSshRequest(RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(kProveName))), RefPtrConst<QtBytes>(prove.Get())));
  RefPtr<QtOutPort<QtSshResponse>> reply(new QtOutPort<QtSshResponse>());
  StrellLinks l;
  // The reply port is linked before the request that carries it is sent, so the answer finds its
  // way to m_inProveReply.
  l.Add(reply.Get(), &m_inProveReply);
  GetController()->AddLinks(l);
  PutQuantum(m_outSendRequest,
             RefPtr<QtSshSendRequest>(new QtSshSendRequest(RefPtrConst<QtSshRequest>(request.Get()), reply)));
}

void StrellSshClientSession::HandleHostKeysProveReply(const QtSshResponse& q) {
  if (!m_hostKeySync) return;
  SshClient::HostKeySyncState& st = *m_hostKeySync;
  // A refusal ends the synchronisation without touching a store: not even the erasing of keys no
  // longer announced takes place, and no HkSyncDoneLog is posted.
  if (!q.m_success) {
    if (m_logger) {
      auto e = NewEvent<SshClient::HkSyncAbortedLog>();
      e->m_reason = 1;
      Post(e);
    }
    m_hostKeySync.reset();
    return;
  }
  const SeqPtr<unsigned char> data = q.m_data ? q.m_data->GetData() : SeqPtr<unsigned char>();
  const std::vector<datavect<unsigned char>> sigs = SshClient::ReadSshStrings(data);
  const SeqPtr<WCHAR> configured = TextOf(m_settings->m_hostKeyAlgs);
  std::vector<RefPtr<SshKeys::HostKey>> kept;
  for (uint64_t n = 0; n < st.m_proveKeys.size(); ++n) {
    // Fewer signatures than keys: the remaining keys count as not verified. With 5 keys and 3
    // signatures the loop stops at n = 3 and adds 2.
    if (n >= sigs.size()) {
      st.m_doneLog->m_notVerified += static_cast<uint32_t>(st.m_proveKeys.size() - n);
      break;
    }
    const SshKeys::HostKey& key = st.m_proveKeys[n].GetRef();
    const datavect<unsigned char> signedData =
        SshClient::HostKeyProveData(Bytes(m_sessionId), Bytes(key.m_data.m_publicKey));
    bool verified = false;
    try {
      uint64_t info = 0;
      RefPtr<Xe::PkPub> pub = Xe::Instance()->CreatePkPub(Bytes(key.m_data.m_publicKey), info);
      basic_ncstring<WCHAR> keyAlg, sigAlgs;
      pub->GetAlgs(keyAlg, sigAlgs);
      // Tries the configured algorithms in their order, limited to those the key can sign with,
      // because the reply does not say which one the server used. The visit cannot be cut short,
      // so after a success the remaining calls return at once.
      ForEachName(configured, [&](SeqPtr<WCHAR> alg) {
        if (verified || !ListHas(sigAlgs.AsSeq(), alg)) return;
        try {
          // The inner try keeps an exception from one algorithm away from the outer catch, which
          // would give up the key altogether.
          verified = pub->Verify(alg, Bytes(signedData), Bytes(sigs[n]));
        } catch (const WException&) {
          // A failed try; the next algorithm may fit.
        }
      });
    } catch (const WException&) {
      verified = false;
    }
    if (verified)
      kept.push_back(st.m_proveKeys[n]);
    else
      ++st.m_doneLog->m_notVerified;
  }
  // From here on m_proveKeys holds proven keys only; FinishHostKeySync saves whatever it finds
  // there.
  st.m_proveKeys = kept;
  FinishHostKeySync();
}

// Needs m_hostKeySync to be set. It saves first and erases second, so a store that fails while
// saving is left out of the erasing as well.
void StrellSshClientSession::FinishHostKeySync() {
  // Moves the state into a local, so the session counts as having no running synchronisation and
  // the next announcement posts no HkSyncAbortedLog for this one.
  std::unique_ptr<SshClient::HostKeySyncState> state = std::move(m_hostKeySync);
  SshClient::HostKeySyncState& st = *state;
  SshClient::HkSyncDoneLog& done = st.m_doneLog.GetRef();
  if (st.m_globalStore || st.m_profile) {
    const RefPtrConst<QtStr> path = st.m_profile ? RefPtrConst<QtStr>(st.m_profile->GetPath().Get()) : RefPtrConst<QtStr>();
    // The keys the server announced and that are either stored somewhere or proven. This one list
    // drives both the saving and the erasing.
    KeyList keep = st.m_knownKeys;
    keep.insert(keep.end(), st.m_proveKeys.begin(), st.m_proveKeys.end());
    for (auto& k : keep) {
      k->m_data.m_origin = 1;
      // The origin has to be set before this call, which picks its wording by it.
      SetHostKeyComment(k.GetRef());
    }
    // Saves a key into the stores asked for (erasing false) or erases it
    // from them (true), each store only while it is set and its access has
    // not failed; inGlobal and inProfile make the change in each store, the
    // latter true when the profile changed. A store's failure is reported
    // with its own event and leaves that store alone for the rest of this
    // synchronisation; the key's event follows when a store changed, naming
    // the profile where namesProfile.
    auto change = [&](auto erasing, const RefPtr<SshKeys::HostKey>& k, bool toGlobal, bool toProfile,
                      bool namesProfile, const auto& inGlobal, const auto& inProfile) {
      // The flag travels as a type so that it is a compile-time constant: it selects the event
      // classes, and the if constexpr below compiles only the field the chosen event has.
      constexpr bool kErase = decltype(erasing)::value;
      using GlobalFailedLog = std::conditional_t<kErase, SshClient::HkSyncGlobalKeyEraseFailedLog,
                                                 SshClient::HkSyncGlobalKeySaveFailedLog>;
      using ProfileFailedLog = std::conditional_t<kErase, SshClient::HkSyncProfileKeyEraseFailedLog,
                                                  SshClient::HkSyncProfileKeySaveFailedLog>;
      using ChangedLog = std::conditional_t<kErase, SshClient::HkSyncKeyErasedLog, SshClient::HkSyncKeySavedLog>;
      bool global = false, profile = false;
      if (toGlobal && st.m_globalStore && !done.m_globalNotAccessible) {
        try {
          // An InvalidArgument from here means the store had nothing to change. It is no failure:
          // the flag and the counter stay as they are, and the store remains in use.
          inGlobal();
          global = true;
          ++(kErase ? done.m_erasedFromGlobal : done.m_savedToGlobal);
        } catch (const InvalidArgument&) {
        } catch (const WException& x) {
          if (m_logger) {
            auto e = NewEvent<GlobalFailedLog>();
            e->m_hostKey = k;
            e->m_error = SshClient::ErrorFromException(x);
            Post(e);
          }
          done.m_globalNotAccessible = true;
        }
      }
      if (toProfile && st.m_profile && !done.m_profileNotAccessible) {
        try {
          // A false result means the profile did not change; then neither the counter nor the
          // event reports it.
          if (inProfile()) {
            profile = true;
            ++(kErase ? done.m_erasedFromProfile : done.m_savedToProfile);
          }
        } catch (const WException& x) {
          if (m_logger) {
            auto e = NewEvent<ProfileFailedLog>();
            e->m_hostKey = k;
            e->m_profile = path;
            e->m_error = SshClient::ErrorFromException(x);
            Post(e);
          }
          done.m_profileNotAccessible = true;
        }
      }
      if ((global || profile) && m_logger) {
        auto e = NewEvent<ChangedLog>();
        e->m_hostKey = k;
        e->m_globalDb = global;
        if constexpr (kErase)
          e->m_profileErased = profile;
        else
          e->m_profileSaved = profile;
        if (namesProfile && st.m_profile) e->m_profile = path;
        Post(e);
      }
    };
    // Save what each store lacks.
    for (const auto& k : keep)
      change(
          std::false_type(), k, !HoldsSame(st.m_globalKeys, k.GetRef()), !HoldsSame(st.m_profileKeys, k.GetRef()), true,
          [&] { st.m_globalStore->Insert(k.GetRef()); }, [&] { return st.m_profile->SaveHostKey(k.GetRef()); });
    // Erase the automatically saved keys the server no longer announces.
    KeyList globalOnly, profileOnly, both;
    // Checks the flag again because the saving above may have set it since the store was listed.
    if (st.m_globalStore && !done.m_globalNotAccessible)
      for (const auto& k : st.m_globalKeys)
        if (k->m_data.m_origin == 1 && !HoldsSame(keep, k.GetRef())) globalOnly.push_back(k);
    if (st.m_profile && !done.m_profileNotAccessible)
      for (const auto& k : st.m_profileKeys)
        if (k->m_data.m_origin == 1 && !HoldsSame(keep, k.GetRef())) {
          bool inGlobal = false;
          // Moves a key found in both lists into a list of its own, so that its removal makes one
          // event naming both stores. With A and B automatic in the global store, B and C in the
          // profile and none of them announced, both ends as B, globalOnly as A and profileOnly as
          // C.
          for (auto it = globalOnly.begin(); it != globalOnly.end(); ++it)
            if (SshClient::SameHostKey(it->GetRef(), k.GetRef())) {
              both.push_back(*it);
              // Invalidates the iterator, hence the push_back before it and the break after it.
              globalOnly.erase(it);
              inGlobal = true;
              break;
            }
          if (!inGlobal) profileOnly.push_back(k);
        }
    // Only a key saved automatically leaves the global store; another is an
    // InvalidArgument there.
    auto erase = [&](const RefPtr<SshKeys::HostKey>& k, bool fromGlobal, bool fromProfile) {
      // The token gets a copy of its own, while k stays with the lists and the events.
      RefPtr<SshKeys::HostKey> copy(new SshKeys::HostKey(k.GetRef()));
      const SshKeys::HostKeyToken token(copy);
      change(
          std::true_type(), k, fromGlobal, fromProfile, fromProfile,
          [&] { SshClient::HostKeyManager::RemoveIfAutoSaved(token); },
          [&] { return st.m_profile->RemoveAutoSavedHostKey(token); });
    };
    // The three lists share no key, so each key is erased, counted and reported once.
    for (const auto& k : both) erase(k, true, true);
    for (const auto& k : globalOnly) erase(k, true, false);
    for (const auto& k : profileOnly) erase(k, false, true);
  }
  // Posted last, when the counters are final, and also when no store could be read.
  if (m_logger) Post(st.m_doneLog);
}
