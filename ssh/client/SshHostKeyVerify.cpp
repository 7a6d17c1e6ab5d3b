// The client session's host-key checks: whether the server's key is
// trusted (the key this connection already accepted, a GSS exchange, the
// global store, the profile, configured blobs and fingerprints, the
// callback), saving an accepted key with its comment, and the order of the
// host-key algorithms that puts those with a known key first.
#include <vector>

#include "base/PemlibBase.h"
#include "base/TextConv.h"
#include "crypto/TextEncodings.h"
#include "crypto/Xe.h"
#include "framework/QtOutPort.h"
#include "framework/StrellCtlST.h"
#include "ssh/client/ProcessUserName.h"
#include "ssh/client/SshHostKeySync.h"
#include "ssh/client/SshNameList.h"
#include "ssh/client/StrellSshClientSession.h"
#include "ssh/messages/QtSshHostKeyVerified.h"

namespace {

using SshClient::AppendName;
using SshClient::Bytes;
using SshClient::ForEachName;
using SshClient::ListHas;
using SshClient::SameText;

using Text = basic_ncstring<WCHAR>;

// Decides whether a server's host key is accepted and keeps that decision for the connection.
// VerifyHostKey asks the sources of trust in turn until one accepts, remembers the key in
// m_verifiedHostKey, and answers through the port the request carries or disconnects. SaveHostKey
// writes an accepted key to the stores in use, worded by SetHostKeyComment. ReorderHostKeyAlgs
// draws on the same stores, blobs and fingerprints, but to move the algorithms of known keys to
// the front. A key accepted without saving sets m_hostKeyAcceptedUnstored, which keeps the later
// host-key synchronisation from running.
SeqPtr<WCHAR> TextOf(const RefPtr<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }

// The text without the prefix when it begins with it (in the letter case
// given, or any ASCII case).
SeqPtr<WCHAR> Unprefixed(SeqPtr<WCHAR> text, SeqPtr<WCHAR> prefix, bool anyCase) {
  // The size test comes first, so the view of prefix.size() characters stays within the text. Text
  // without the prefix comes back unchanged, and ParsePrint uses the unchanged size to tell the
  // two cases apart.
  if (text.size() < prefix.size() || !SameText(SeqPtr<WCHAR>(text.data(), prefix.size()), prefix, anyCase)) return text;
  return SeqPtr<WCHAR>(text.data() + prefix.size(), text.size() - prefix.size());
}

// A configured fingerprint names the key: its SHA-256 text exactly, its
// SHA-1 Bubble Babble or MD5 text in any letter case; the SHA-256 and MD5
// texts also as `ssh-keygen -l` prints them ("SHA256:" and "MD5:" first).
// A HostKeyPrint value: the fingerprint, and the signature algorithms of
// the key's type when the value names it. The value is the fingerprint
// alone, or a line of `ssh-keygen -l` ("256 SHA256:... comment (ED25519)"),
// or a key type before the fingerprint ("ssh-ed25519 SHA256:...").
struct PinnedPrint {
  // Points into the value that was parsed, so it must not outlive that value.
  SeqPtr<WCHAR> print;
  Text algs;  // empty: the type is not known
};

// The algorithms of a key type as `ssh-keygen -l` writes it (with its bits
// for ECDSA) or as a key's algorithm name.
Text AlgsOfKeyType(SeqPtr<WCHAR> type, SeqPtr<WCHAR> bits) {
  // The first matching row wins, so the ECDSA rows with bits must stand before the one without:
  // "ECDSA" with "256" gives only ecdsa-sha2-nistp256, while "ECDSA" with no or unknown bits falls
  // through to all three curves.
  static const struct {
    const WCHAR* type;
    const WCHAR* bits;  // null: any
    const WCHAR* algs;
  } kTypes[] = {
      {u"ED25519", nullptr, u"ssh-ed25519"},
      {u"ssh-ed25519", nullptr, u"ssh-ed25519"},
      {u"ED448", nullptr, u"ssh-ed448"},
      {u"ssh-ed448", nullptr, u"ssh-ed448"},
      {u"ECDSA", u"256", u"ecdsa-sha2-nistp256"},
      {u"ECDSA", u"384", u"ecdsa-sha2-nistp384"},
      {u"ECDSA", u"521", u"ecdsa-sha2-nistp521"},
      {u"ECDSA", nullptr, u"ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521"},
      {u"ecdsa-sha2-nistp256", nullptr, u"ecdsa-sha2-nistp256"},
      {u"ecdsa-sha2-nistp384", nullptr, u"ecdsa-sha2-nistp384"},
      {u"ecdsa-sha2-nistp521", nullptr, u"ecdsa-sha2-nistp521"},
      {u"RSA", nullptr, u"rsa-sha2-512,rsa-sha2-256,ssh-rsa"},
      {u"ssh-rsa", nullptr, u"rsa-sha2-512,rsa-sha2-256,ssh-rsa"},
      {u"DSA", nullptr, u"ssh-dss"},
      {u"ssh-dss", nullptr, u"ssh-dss"},
  };
  for (const auto& t : kTypes) {
    if (!SameText(type, SeqPtr<WCHAR>(t.type, std::char_traits<char16_t>::length(t.type)), true)) continue;
    if (t.bits && !SameText(bits, SeqPtr<WCHAR>(t.bits, std::char_traits<char16_t>::length(t.bits)))) continue;
    return Text(SeqPtr<WCHAR>(t.algs, std::char_traits<char16_t>::length(t.algs)));
  }
  // An unknown type gives an empty text, which callers read as "type not known".
  return Text();
}

// Splits at blanks and then looks for the fingerprint and the type separately. "256 SHA256:abc
// me@host (ED25519)" gives the print "SHA256:abc" and, from the last word, the algorithm
// ssh-ed25519; in "ssh-ed25519 SHA256:abc" the last word has no parentheses, so the first one is
// taken as the type.
PinnedPrint ParsePrint(SeqPtr<WCHAR> value) {
  std::vector<SeqPtr<WCHAR>> words;
  for (uint64_t i = 0; i < value.size();) {
    while (i < value.size() && (value[i] == u' ' || value[i] == u'\t')) ++i;
    const uint64_t start = i;
    while (i < value.size() && value[i] != u' ' && value[i] != u'\t') ++i;
    // Trailing blanks leave i equal to start; the test keeps them from adding an empty word.
    if (i > start) words.push_back(SeqPtr<WCHAR>(value.data() + start, i - start));
  }
  PinnedPrint p;
  p.print = value;
  if (words.size() < 2) {
    // Takes the word and not the value, so blanks around a lone fingerprint do not spoil the
    // comparison.
    if (words.size() == 1) p.print = words[0];
    return p;
  }
  for (const SeqPtr<WCHAR>& w : words)
    if (Unprefixed(w, u"SHA256:", false).size() != w.size() || Unprefixed(w, u"MD5:", true).size() != w.size()) {
      p.print = w;
      break;
    }
  const SeqPtr<WCHAR> last = words.back();
  // More than two characters means there is something between the parentheses; "()" is not taken
  // as a type. The first word goes along as the bits, which only the ECDSA rows look at.
  if (last.size() > 2 && last[0] == u'(' && last[last.size() - 1] == u')')
    p.algs = AlgsOfKeyType(SeqPtr<WCHAR>(last.data() + 1, last.size() - 2), words[0]);
  else
    p.algs = AlgsOfKeyType(words[0], SeqPtr<WCHAR>());
  // For a fingerprint without a prefix, the loop above found no word and print still views the
  // whole value. Once the type is known, the second word is the fingerprint, both after a type and
  // after the bits of an `ssh-keygen -l` line.
  if (p.print.data() == value.data() && !p.algs.empty()) p.print = words[1];  // "TYPE FINGERPRINT"
  return p;
}

// Tries the three forms one after another, so the value need not say which it is. SHA-256 text is
// Base64, where "a" and "A" are different digits, so its comparison must stay exact; the
// hexadecimal MD5 text has no such difference.
bool FingerprintMatches(SeqPtr<WCHAR> value, const SshKeys::HostKey& key) {
  const SeqPtr<WCHAR> print = ParsePrint(value).print;
  return SameText(Unprefixed(print, u"SHA256:", false), key.GetSha256Fingerprint().AsSeq(), false) ||
         SameText(print, key.GetBubbleBabble().AsSeq(), true) ||
         SameText(Unprefixed(print, u"MD5:", true), key.GetMd5Fingerprint().AsSeq(), true);
}

// The signature algorithms a key can be used with.
Text KeyAlgs(const SshKeys::PublicKeyInfo& key) { return key.GetInfoString(2); }

}  // namespace

namespace SshClient {

// Returns the table's own pointer and not the text of alg, which is gone when the function
// returns. Null covers both a blob whose algorithm cannot be read and a name the table does not
// hold.
const WCHAR* KeyFormatName(SeqPtr<unsigned char> blob) {
  static const WCHAR* const kFormats[] = {u"ssh-ed25519",         u"ssh-ed448",           u"ssh-rsa",
                                          u"ssh-dss",             u"ecdsa-sha2-nistp256", u"ecdsa-sha2-nistp384",
                                          u"ecdsa-sha2-nistp521", u"ecdsa-sha2-1.3.132.0.10"};
  Text alg;
  try {
    alg = Xe::PkAlgFromPub(blob);
  } catch (const WException&) {
    return nullptr;
  }
  for (const WCHAR* f : kFormats) {
    const SeqPtr<WCHAR> s(f, std::char_traits<char16_t>::length(f));
    if (SameText(alg.AsSeq(), s, false)) return f;
  }
  return nullptr;
}

// Goes by the run-time type, so callers must pass the exception as caught by reference; a copy
// made as WException would lose its code or class.
ErrorInfo ErrorFromException(const WException& x) {
  ErrorInfo e;
  if (auto* s = dynamic_cast<const ::SystemError*>(&x))
    e.SetSystemError(*s);
  else if (auto* b = dynamic_cast<const Pemlib::BaseExceptionEx<unsigned long>*>(&x))
    e.SetBaseExceptionEx(*b);
  else
    e.SetException(x);
  return e;
}

bool SameHostKey(const SshKeys::HostKey& a, const SshKeys::HostKey& b) {
  return SameBytes(Bytes(a.m_data.m_publicKey), Bytes(b.m_data.m_publicKey));
}

bool SameServer(const SshKeys::HostKey& key, SeqPtr<WCHAR> host, uint32_t port) {
  // The cheap test first: with another port no name needs hashing.
  if (key.m_data.m_nPort != port) return false;
  // Host names are compared through the same hash that looks up the global store, so both stores
  // agree on which names are the same host.
  return SameText(NameToSha256Base32(key.m_data.m_host.AsSeq()).AsSeq(), NameToSha256Base32(host).AsSeq(), false);
}

}  // namespace SshClient

bool StrellSshClientSession::GlobalStoreInUse() const {
  return !m_settings->m_noGlobalSettings && !m_settings->m_noGlobalHostKeys;
}

// True guarantees that m_profileFile is set; callers dereference it on the strength of this test
// alone.
bool StrellSshClientSession::ProfileKeysInUse() const {
  return !m_settings->m_noProfileHostKeys && m_settings->m_profileFile;
}

// Only sends the disconnect; the caller still has to leave and return false itself.
void StrellSshClientSession::RejectHostKey(SeqPtr<WCHAR> text) {
  PutQuantum(m_outDisconnect, MakeError(ErrCls::LocalSshDisconn, 11, text));
}

// Returns true only after the confirmation has been sent to the asker, and false only after a
// disconnect has been sent. A store that cannot be read is logged and passed over: it accepts
// nothing, and the next source is asked.
bool StrellSshClientSession::VerifyHostKey(const QtSshHostKey& q) {
  const QtConnect& c = m_settings->m_connect.GetRef();
  const SeqPtr<WCHAR> host = c.m_host ? c.m_host->AsSeq() : SeqPtr<WCHAR>();
  const SeqPtr<unsigned char> blob = q.m_hostKey ? q.m_hostKey->GetData() : SeqPtr<unsigned char>();

  // 1. The blob must be a key the module understands.
  RefPtr<SshKeys::HostKey> key;
  try {
    uint64_t info = 0;
    key = RefPtr<SshKeys::HostKey>(new SshKeys::HostKey(host, c.m_port, blob, info));
  } catch (const WException& x) {
    if (m_logger) {
      auto e = NewEvent<SshClient::HkKeyDecodeFailedLog>();
      e->m_format = SshClient::KeyFormatName(blob);
      e->m_error.SetException(x);
      Post(e);
    }
    RejectHostKey(u"StrellSshClientSession: host key decode error");
    return false;
  }

  // 2, 3.
  const bool differs = !m_verifiedHostKey || !SshClient::SameHostKey(m_verifiedHostKey.GetRef(), key.GetRef());
  // Posted before any source is asked, so the log shows the key whatever the outcome.
  if (m_logger) {
    auto e = NewEvent<SshClient::HkKeyReceivedLog>();
    e->m_hostKey = key;
    e->m_signatureAlg = Text(q.m_hostKeySigAlg ? q.m_hostKeySigAlg->AsSeq() : SeqPtr<WCHAR>());
    e->m_newKey = differs;
    e->m_alreadyAuthenticated = q.m_trustEstablished;
    Post(e);
  }

  // Starts as false, so a path that finds no reason to trust the key ends in the rejection below.
  bool accept = false;
  bool replace = true;
  if (!differs) {
    // 4. The key this connection accepted before.
    accept = true;
    replace = false;
  } else if (m_verifiedHostKey) {
    // A re-exchange must present the key of the first one: no source of
    // trust, not even the exchange's own, may replace it.
  } else if (q.m_trustEstablished) {
    // 5. The key exchange itself established the server's identity.
    if (!m_hostKeyAcceptedUnstored) SaveHostKey(RefPtr<SshKeys::HostKey>(new SshKeys::HostKey(key.GetRef(), SshKeys::HostKey::AutoSaved())));
    // Does not depend on the saving: SaveHostKey reports a store's failure in the log, and the
    // exchange has vouched for the key either way.
    accept = true;
  } else {
    // Remembers that a store holds some other key for this server, whatever its type. It rejects
    // nothing by itself; it only tells the callback about the situation.
    bool mismatch = false;
    // 6. The global store.
    if (GlobalStoreInUse()) {
      try {
        // Goes through the whole list without stopping at a match, since a server may have several
        // keys. With an RSA and an Ed25519 key stored and the Ed25519 one presented, both flags
        // become true, and the test after the loop clears mismatch.
        for (const auto& k : SshClient::ListStoredHostKeys(NameToSha256Base32(host).AsSeq(), c.m_port)) {
          if (SshClient::SameHostKey(k.GetRef(), key.GetRef()))
            accept = true;
          else
            mismatch = true;
        }
      } catch (const WException& x) {
        if (m_logger) {
          auto e = NewEvent<SshClient::HkGlobalKeyFindFailedLog>();
          e->m_hostKey = key;
          e->m_error = SshClient::ErrorFromException(x);
          Post(e);
        }
      }
      if (accept) mismatch = false;
    }
    // 7. The profile's host keys.
    if (!accept && ProfileKeysInUse()) {
      SshClient::ProfileFile& profile = m_settings->m_profileFile.GetRef();
      try {
        for (const auto& k : profile.GetHostKeys()) {
          // The profile also lists keys of other servers; without this test one of them could
          // accept the key or count as a mismatch.
          if (!SshClient::SameServer(k.GetRef(), host, c.m_port)) continue;
          if (SshClient::SameHostKey(k.GetRef(), key.GetRef()))
            accept = true;
          else
            mismatch = true;
        }
      } catch (const WException& x) {
        if (m_logger) {
          auto e = NewEvent<SshClient::HkProfileKeyFindFailedLog>();
          e->m_hostKey = key;
          e->m_profile = RefPtrConst<QtStr>(profile.GetPath().Get());
          e->m_error = SshClient::ErrorFromException(x);
          Post(e);
        }
      }
    }
    // 8. Configured blobs.
    for (uint64_t i = 0; !accept && i < m_settings->m_hostKeys.size(); ++i) {
      const RefPtr<QtBytes> b = m_settings->m_hostKeys[i];
      if (b && SameBytes(b->GetData(), blob)) {
        // The configuration vouches for the key, not a store. The flag records that, and
        // HandleHostKeysRequest then leaves the stores alone.
        m_hostKeyAcceptedUnstored = true;
        accept = true;
      }
    }
    // 9. Configured fingerprints: SHA-256 exactly, Bubble Babble and MD5 in
    // any letter case.
    for (uint64_t i = 0; !accept && i < m_settings->m_hostKeyFingerprints.size(); ++i) {
      const RefPtr<QtStr> p = m_settings->m_hostKeyFingerprints[i];
      // A null entry matches nothing and is passed over.
      if (!p) continue;
      if (FingerprintMatches(p->AsSeq(), key.GetRef())) {
        m_hostKeyAcceptedUnstored = true;
        accept = true;
      }
    }
    // 10. The callback.
    if (!accept && m_hostKeyCallback) {
      // The bits can be combined: a store may hold another key, or no store may be in use at all,
      // in which case nothing was there to compare with.
      uint32_t situation = mismatch ? SshClient::HostKeyCallback::kStoreHoldsOtherKey : 0;
      if (!GlobalStoreInUse() && !ProfileKeysInUse()) situation |= SshClient::HostKeyCallback::kNoStore;
      // 0 rejects, 2 accepts and saves, and any other value accepts for this connection without
      // saving.
      const int32_t r = m_hostKeyCallback->Decide(m_jump, key, situation);
      if (r == 2) {
        // Copied without the AutoSaved mark used for a key the exchange vouched for, so the two
        // kinds of acceptance stay distinguishable in the stores.
        SaveHostKey(RefPtr<SshKeys::HostKey>(new SshKeys::HostKey(key.GetRef())));
        accept = true;
      } else if (r != 0) {
        m_hostKeyAcceptedUnstored = true;
        accept = true;
      }
    }
  }

  if (!accept) {
    // 11. Nothing trusts the key.
    if (m_logger) {
      auto e = NewEvent<SshClient::HkKeyRejectedLog>();
      e->m_hostKey = key;
      // 1 when the callback was asked and declined. In a re-exchange with a different key the
      // callback is not consulted, so the reason is 0 even if one is set.
      e->m_reason = (m_hostKeyCallback && !m_verifiedHostKey) ? 1 : 0;
      Post(e);
    }
    RejectHostKey(u"StrellSshClientSession: host key rejected");
    return false;
  }
  // From now on this is the only key the connection accepts; later exchanges are compared with it
  // before any other source.
  if (replace) m_verifiedHostKey = key;
  AutoOutPort<QtSshHostKeyVerified> ok(this);
  // The request brings the port for its answer. Only acceptance is sent there; a rejection shows
  // as the disconnect alone.
  GetController()->LinkOutPort(&ok, q.m_outHostKeyVerified.Get());
  PutQuantum(ok, RefPtr<QtSshHostKeyVerified>(new QtSshHostKeyVerified));
  return true;
}

// Reads m_origin, so the origin must be final before the call. With application App and user U the
// text is "Accepted automatically by App on behalf of U." for origin 1, otherwise "Accepted by U
// in App."; without an application name that part is left out.
void StrellSshClientSession::SetHostKeyComment(SshKeys::HostKey& key) const {
  const Text user = SshClient::GetProcessUserName(1);
  const SeqPtr<WCHAR> app = TextOf(m_settings->m_appName);
  Text c;
  if (key.m_data.m_origin == 1) {
    c.append(u"Accepted automatically");
    if (!app.empty()) {
      c.append(u" by ");
      c.append(app);
    }
    c.append(u" on behalf of ");
    c.append(user.AsSeq());
  } else {
    c.append(u"Accepted by ");
    c.append(user.AsSeq());
    if (!app.empty()) {
      c.append(u" in ");
      c.append(app);
    }
  }
  c.append(u".");
  // Replaces whatever comment the key had.
  key.m_data.m_comment = c;
}

// Treats the two stores independently: a WException from one is logged and the other is still
// tried. It returns nothing, so callers accept the key whether or not it could be saved.
void StrellSshClientSession::SaveHostKey(const RefPtr<SshKeys::HostKey>& key) {
  SetHostKeyComment(key.GetRef());
  bool global = false, profileSaved = false;
  RefPtrConst<QtStr> path;
  if (GlobalStoreInUse()) {
    try {
      SshClient::HostKeyManager store;
      store.Insert(key.GetRef());
      global = true;
    } catch (const InvalidArgument&) {
      // Already stored.
    } catch (const WException& x) {
      if (m_logger) {
        auto e = NewEvent<SshClient::HkGlobalKeySaveFailedLog>();
        e->m_hostKey = key;
        e->m_error = SshClient::ErrorFromException(x);
        Post(e);
      }
    }
  }
  if (ProfileKeysInUse()) {
    SshClient::ProfileFile& profile = m_settings->m_profileFile.GetRef();
    // Fetched before the try, because both the failure event and the saved event name the profile.
    path = RefPtrConst<QtStr>(profile.GetPath().Get());
    try {
      profile.SaveHostKey(key.GetRef());
      profileSaved = true;
    } catch (const WException& x) {
      if (m_logger) {
        auto e = NewEvent<SshClient::HkProfileKeySaveFailedLog>();
        e->m_hostKey = key;
        e->m_profile = path;
        e->m_error = SshClient::ErrorFromException(x);
        Post(e);
      }
    }
  }
  // One event covers both stores; none is posted if neither took the key.
  if ((global || profileSaved) && m_logger) {
    auto e = NewEvent<SshClient::HkKeySavedLog>();
    e->m_hostKey = key;
    e->m_globalDb = global;
    e->m_profileSaved = profileSaved;
    e->m_profile = path;
    Post(e);
  }
}

// Gathers in known the algorithms of every key that could be accepted, then splits the configured
// list into known and other names. Each early return sends nothing to q.m_outNewAlgs. The point is
// to have the server present a key that can be checked, instead of one of another type that
// nothing here knows.
void StrellSshClientSession::ReorderHostKeyAlgs(const QtSshReorderAlgs& q) {
  const SshClient::Settings& s = m_settings.GetRef();
  // A fingerprint whose value names its key's type counts as a known key
  // of that type; one without could be of any type, which no order serves.
  Text known;
  for (uint64_t i = 0; i < s.m_hostKeyFingerprints.size(); ++i) {
    // Only the algorithms are kept, as a text of their own; the fingerprint view is dropped
    // together with the temporary result.
    const Text algs = s.m_hostKeyFingerprints[i] ? ParsePrint(s.m_hostKeyFingerprints[i]->AsSeq()).algs : Text();
    if (algs.empty()) {
      if (m_logger) {
        auto e = NewEvent<SshClient::HkAlgsReorderAbortedLog>();
        e->m_reason = 0;
        Post(e);
      }
      return;
    }
    ForEachName(algs.AsSeq(), [&](SeqPtr<WCHAR> n) { AppendName(known, n); });
  }
  // A blob carries its key type within itself, so unlike a fingerprint it cannot end the
  // reordering; one that is null, invalid or unreadable is skipped.
  for (uint64_t i = 0; i < s.m_hostKeys.size(); ++i) {
    const RefPtr<QtBytes> b = s.m_hostKeys[i];
    if (!b) continue;
    try {
      SshKeys::PublicKeyInfo info(b->GetData(), SeqPtr<WCHAR>());
      uint64_t keyInfo = 0;
      if (!info.CheckPublicKey(keyInfo)) continue;
      ForEachName(KeyAlgs(info).AsSeq(), [&](SeqPtr<WCHAR> n) { AppendName(known, n); });
    } catch (const WException&) {
      // A blob the module cannot read tells nothing.
    }
  }
  const QtConnect& c = s.m_connect.GetRef();
  const SeqPtr<WCHAR> host = c.m_host ? c.m_host->AsSeq() : SeqPtr<WCHAR>();
  if (GlobalStoreInUse()) {
    try {
      for (const auto& k : SshClient::ListStoredHostKeys(NameToSha256Base32(host).AsSeq(), c.m_port))
        ForEachName(KeyAlgs(k.GetRef()).AsSeq(), [&](SeqPtr<WCHAR> n) { AppendName(known, n); });
    } catch (const WException& x) {
      // Two events: what failed, and that the order was given up for it. Reason 0 stands for a
      // fingerprint without a type, 1 for the global store and 2 for the profile.
      if (m_logger) {
        auto e = NewEvent<SshClient::HkGlobalKeysListFailedLog>();
        e->m_error = SshClient::ErrorFromException(x);
        Post(e);
        auto a = NewEvent<SshClient::HkAlgsReorderAbortedLog>();
        a->m_reason = 1;
        Post(a);
      }
      // Unlike VerifyHostKey, this stops at an unreadable store: an order made from part of the
      // known keys could push the algorithm of a stored key behind others.
      return;
    }
  }
  if (ProfileKeysInUse()) {
    SshClient::ProfileFile& profile = s.m_profileFile.GetRef();
    try {
      for (const auto& k : profile.GetHostKeys())
        if (SshClient::SameServer(k.GetRef(), host, c.m_port))
          ForEachName(KeyAlgs(k.GetRef()).AsSeq(), [&](SeqPtr<WCHAR> n) { AppendName(known, n); });
    } catch (const WException& x) {
      if (m_logger) {
        auto e = NewEvent<SshClient::HkProfileKeysListFailedLog>();
        e->m_profile = RefPtrConst<QtStr>(profile.GetPath().Get());
        e->m_error = SshClient::ErrorFromException(x);
        Post(e);
        auto a = NewEvent<SshClient::HkAlgsReorderAbortedLog>();
        a->m_reason = 2;
        Post(a);
      }
      return;
    }
  }
  // No known key, so there is nothing to prefer.
  if (known.empty()) return;
  const SeqPtr<WCHAR> configured = TextOf(s.m_hostKeyAlgs);
  Text first, rest;
  // Both parts keep the configured order, and only configured names get in, so a known key cannot
  // bring back an algorithm that was switched off. With "ssh-ed25519,rsa-sha2-512,rsa-sha2-256"
  // and an RSA fingerprint, first becomes "rsa-sha2-512,rsa-sha2-256" and rest "ssh-ed25519".
  ForEachName(configured, [&](SeqPtr<WCHAR> n) {
    Text& into = ListHas(known.AsSeq(), n) ? first : rest;
    if (!into.empty()) into.push_back(u',');
    into.append(n);
  });
  Text reordered = first;
  if (!rest.empty()) {
    // The comma goes only between two non-empty parts; first is empty when none of the known
    // algorithms is configured.
    if (!reordered.empty()) reordered.push_back(u',');
    reordered.append(rest.AsSeq());
  }
  // Known names that already stand in front, or that are not configured at all, give back the same
  // list; then neither an event nor a new order is sent.
  if (SameText(reordered.AsSeq(), configured, false)) return;
  if (m_logger) {
    auto e = NewEvent<SshClient::HkAlgsReorderedLog>();
    e->m_algs = reordered;
    Post(e);
  }
  AutoOutPort<QtStr> out(this);
  GetController()->LinkOutPort(&out, q.m_outNewAlgs.Get());
  PutQuantum(out, RefPtr<QtStr>(new QtStr(reordered.AsSeq())));
}
