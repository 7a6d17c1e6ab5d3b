/*
 * Renders the host-key events as English sentences. A Describe here reads only its event's fields
 * and builds a new text, which opens with the jump-proxy prefix where one applies. Events that
 * occur both on their own and during synchronisation go through a shared helper, so they read the
 * same and differ only in type code. The helpers in the unnamed namespace add the error text and
 * the closing period, so callers pass just the fixed wording.
 */
#include "ssh/client/logs/SshClientHostKeyLogs.h"

namespace SshClient {

using namespace LogText;

namespace {

// Picks the text by position, so the order of the list at the call site defines the meaning of
// each code. With three texts, 2 gives the last one, while 3 or -1 gives the fallback.
SeqPtr<WCHAR> Reason(int32_t v, std::initializer_list<SeqPtr<WCHAR>> texts, SeqPtr<WCHAR> other) {
  if (v < 0 || static_cast<size_t>(v) >= texts.size()) return other;
  return texts.begin()[v];
}

// A fixed sentence, [" " and T(E)], the period.
Text SentenceAndError(const Log& e, SeqPtr<WCHAR> sentence, const ErrorInfo& error) {
  Text out = Begin(e);
  out.append(sentence);
  // An empty error adds nothing, and the sentence's own period then stops Period from adding a
  // second one.
  AppendError(out, u" ", error, true);
  Period(out);
  return out;
}

// A sentence that names the profile: head, N(profile), "'.", [" " T(E)],
// the period.
Text ProfileSentenceAndError(const Log& e, SeqPtr<WCHAR> head, const ProfileLog& p, const ErrorInfo& error) {
  Text out = Begin(e);
  out.append(head);
  // The profile is required here: a null one fails the check in GetRef instead of leaving empty
  // quotes in the sentence.
  AppendProfile(out, p.m_profile, true);
  out.append(u"'.");
  AppendError(out, u" ", error, true);
  Period(out);
  return out;
}

// HK(k, name): the key's name, size, effective security where it differs
// from the size, and its SHA-256 fingerprint.
void AppendKeyDetails(Text& out, const SshKeys::HostKey& key, SeqPtr<WCHAR> name) {
  const std::pair<uint32_t, uint32_t> bits = key.GetKeyBits();
  out.append(name);
  out.append(u", size: ");
  AppendNumber(out, bits.first);
  // The closing "bits" is shared by both forms. A pair of 256 and 256 gives "size: 256 bits,
  // SHA-256 fingerprint: ", and 2048 and 112 gives "size: 2048 bits, effective security: 112 bits,
  // SHA-256 fingerprint: ".
  if (bits.second != bits.first) {
    out.append(u" bits, effective security: ");
    AppendNumber(out, bits.second);
  }
  out.append(u" bits, SHA-256 fingerprint: ");
  out.append(key.GetSha256Fingerprint());
}

Text DecodeFailed(const HostKeyDecodeFailedLog& e) {
  Text out = Begin(e);
  out.append(u"Failed to decode host key received from the server.");
  AppendError(out, u" Reason: ", e.m_error, true);
  // The period has to come before the format sentence, because the error text may lack one and the
  // two would run together.
  Period(out);
  if (e.m_format) {
    out.append(u" Format recognized as: ");
    out.append(e.m_format);
    out.append(u".");
  }
  return out;
}

// Codes 34, 69 and 70: empty when neither store is named.
Text SavedOrErased(const HostKeyLog& e, const ProfileLog& p, bool global, bool profile, bool erased) {
  // Tested before Begin, so the result is completely empty, without even the jump prefix. Whoever
  // shows the text must expect that.
  if (!global && !profile) return Text();
  Text out = Begin(e);
  out.append(erased ? u"Host key has been erased from " : u"Host key has been saved to ");
  if (global) out.append(u"the global database");
  // Repeats the preposition that matches the verb, as in "erased from the global database and from
  // profile 'x'".
  if (global && profile) out.append(erased ? u" and from " : u" and to ");
  if (profile) {
    out.append(u"profile '");
    // The profile is optional here, so a null one renders as empty quotes and does not fail.
    AppendProfile(out, p.m_profile, false);
    out.append(u"'");
  }
  out.append(u". Algorithm: ");
  // The temporary info string lives until the end of this statement, which keeps the sequence
  // taken from it valid during the call. The event must carry a host key.
  AppendKeyDetails(out, e.m_hostKey.GetRef(), e.m_hostKey->GetInfoString(0).AsSeq());
  out.append(u".");
  return out;
}

// KC(n): "one key " or the number and " keys ".
void AppendKeyCount(Text& out, uint32_t n) {
  // Both forms end in a space so that the caller can add the verb directly. Callers pass only
  // non-zero counts.
  if (n == 1) {
    out.append(u"one key ");
    return;
  }
  AppendNumber(out, n);
  out.append(u" keys ");
}

}  // namespace

HostKeyLog::~HostKeyLog() = default;

Text HkAlgsReorderedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Host key algorithm list after reordering: ");
  out.append(R(m_algs.AsSeq()));
  out.append(u".");
  return out;
}

Text HkGlobalKeysListFailedLog::Describe() const {
  return SentenceAndError(*this, u"Failed to list host keys in the global database.", m_error);
}
Text HkSyncGlobalKeysListFailedLog::Describe() const {
  return SentenceAndError(*this, u"Failed to list host keys in the global database.", m_error);
}

Text HkProfileKeysListFailedLog::Describe() const {
  return ProfileSentenceAndError(*this, u"Failed to list host keys from profile '", *this, m_error);
}
Text HkSyncProfileKeysListFailedLog::Describe() const {
  return ProfileSentenceAndError(*this, u"Failed to list host keys from profile '", *this, m_error);
}

Text HkAlgsReorderAbortedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Host key algorithm reordering aborted. Reason: ");
  // The positions in this list must match the m_reason values: 0 fingerprints, 1 global database,
  // 2 profile.
  out.append(Reason(m_reason,
                    {u"Using host key fingerprints", u"Error listing host keys in the global database",
                     u"Error listing host keys from the profile"},
                    u"[Unrecognized abort reason]"));
  Period(out);
  return out;
}

Text HkKeyDecodeFailedLog::Describe() const { return DecodeFailed(*this); }
Text HkSyncKeyDecodeFailedLog::Describe() const { return DecodeFailed(*this); }

Text HkKeyReceivedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Received ");
  if (!m_newKey) out.append(u"same ");
  out.append(u"host key from the ");
  if (m_alreadyAuthenticated) out.append(u"already authenticated ");
  out.append(u"server. Algorithm: ");
  // Prefers the display name of the signature algorithm and falls back to the key's own
  // description when none was recorded. The result is held in a local because AppendKeyDetails
  // receives only a sequence over it.
  const Text name = m_signatureAlg.empty() ? m_hostKey->GetInfoString(0) : R(m_signatureAlg.AsSeq());
  AppendKeyDetails(out, m_hostKey.GetRef(), name.AsSeq());
  out.append(u".");
  return out;
}

Text HkKeyRejectedLog::Describe() const {
  Text out = Begin(*this);
  // A user's request is already a full sentence with its period, so it returns early. Other values
  // go on to the "Reason: " form, where unknown codes get the bracketed text.
  if (m_reason == 1) {
    out.append(u"The received host key has been rejected on user's request.");
    return out;
  }
  out.append(u"The received host key has been rejected. Reason: ");
  out.append(m_reason == 0 ? u"User input is disabled" : u"[Unrecognized reject reason]");
  Period(out);
  return out;
}

Text HkGlobalKeyFindFailedLog::Describe() const {
  return SentenceAndError(*this, u"Failed to lookup the received host key in the global database.", m_error);
}

Text HkProfileKeyFindFailedLog::Describe() const {
  return ProfileSentenceAndError(*this, u"Failed to lookup the received host key in profile '", *this, m_error);
}

Text HkGlobalKeySaveFailedLog::Describe() const {
  return SentenceAndError(*this, u"Failed to save host key to the global database.", m_error);
}
Text HkSyncGlobalKeySaveFailedLog::Describe() const {
  return SentenceAndError(*this, u"Failed to save host key to the global database.", m_error);
}

Text HkProfileKeySaveFailedLog::Describe() const {
  return ProfileSentenceAndError(*this, u"Failed to save host key to profile '", *this, m_error);
}
Text HkSyncProfileKeySaveFailedLog::Describe() const {
  return ProfileSentenceAndError(*this, u"Failed to save host key to profile '", *this, m_error);
}

Text HkSyncGlobalKeyEraseFailedLog::Describe() const {
  return SentenceAndError(*this, u"Failed to erase host key from the global database.", m_error);
}

Text HkSyncProfileKeyEraseFailedLog::Describe() const {
  return ProfileSentenceAndError(*this, u"Failed to erase host key from profile '", *this, m_error);
}

// The event is passed twice because it derives from both HostKeyLog and ProfileLog, and each
// parameter binds to one of these bases. The last argument selects the saved or erased wording.
Text HkKeySavedLog::Describe() const { return SavedOrErased(*this, *this, m_globalDb, m_profileSaved, false); }
Text HkSyncKeySavedLog::Describe() const { return SavedOrErased(*this, *this, m_globalDb, m_profileSaved, false); }
Text HkSyncKeyErasedLog::Describe() const { return SavedOrErased(*this, *this, m_globalDb, m_profileErased, true); }

Text HkSyncStartedLog::Describe() const { return Log::JumpPrefixed(*this, u"Synchronizing with server's host keys."); }

Text HkSyncAbortedLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Could not synchronize with server's host keys. Reason: ");
  // The texts stand in the order of the codes, 0 for a restart and 1 for a rejected request, and
  // carry no period, so Period supplies it.
  out.append(Reason(m_reason,
                    {u"The server restarted host key synchronization",
                     u"The server rejected our host key verification request"},
                    u"[Unrecognized abort reason]"));
  Period(out);
  return out;
}

// Builds two to four sentences: the outcome and the number of keys received come first, then keys
// that could not be decoded or verified and stores that could not be reached, if there were such.
Text HkSyncDoneLog::Describe() const {
  Text out = Begin(*this);
  out.append(u"Host key synchronization completed ");
  const uint32_t sg = m_savedToGlobal, sp = m_savedToProfile, eg = m_erasedFromGlobal, ep = m_erasedFromProfile;
  if (!sg && !sp && !eg && !ep) {
    out.append(u"without saving or erasing any keys.");
  } else {
    out.append(u"with ");
    // The shortest form needs equal, non-zero saves in both stores and equal, non-zero erasures in
    // both. Two saved and one erased in each gives "with 2 keys saved and one key erased from both
    // the profile and global settings."
    if (sg == sp && sg && eg == ep && eg) {
      AppendKeyCount(out, sg);
      out.append(u"saved and ");
      // With equal counts the number is given once, as in "2 keys saved and erased from both".
      if (eg != sg) AppendKeyCount(out, eg);
      out.append(u"erased from both the profile and global settings.");
    } else {
      if (sg || sp) {
        // At least one count is non-zero here, so equality means that both stores got keys. With
        // one key in the profile and three in global settings, the other branch gives "one key
        // saved to the profile and 3 keys saved to global settings".
        if (sg == sp) {
          AppendKeyCount(out, sg);
          out.append(u"saved to both the profile and global settings");
        } else {
          if (sp) {
            AppendKeyCount(out, sp);
            out.append(u"saved to the profile");
          }
          if (sp && sg) out.append(u" and ");
          if (sg) {
            AppendKeyCount(out, sg);
            out.append(u"saved to global settings");
          }
        }
        // Joins the two halves only if an erasure part follows; the saved part was written just
        // above.
        if (eg || ep) out.append(u"; and with ");
      }
      if (eg || ep) {
        // Follows the same pattern as the saved counts: equal means both stores, otherwise the
        // profile comes first and zero counts are left out.
        if (eg == ep) {
          AppendKeyCount(out, eg);
          out.append(u"erased from both the profile and global settings");
        } else {
          if (ep) {
            AppendKeyCount(out, ep);
            out.append(u"erased from the profile");
          }
          if (ep && eg) out.append(u" and ");
          if (eg) {
            AppendKeyCount(out, eg);
            out.append(u"erased from global settings");
          }
        }
      }
      // The branches above leave their sentence open, so it is closed once here; the combined form
      // brings its own period.
      out.append(u".");
    }
  }
  out.append(u" Number of keys received: ");
  AppendNumber(out, m_received);
  if (m_rejected) {
    out.append(u", rejected: ");
    AppendNumber(out, m_rejected);
  }
  out.append(u".");
  // One sentence covers both counts. One undecoded and two unverified keys give "could not be
  // decoded: 1, verified: 2."
  if (m_notDecoded || m_notVerified) {
    out.append(u" Number of keys that could not be ");
    if (m_notDecoded) {
      out.append(u"decoded: ");
      AppendNumber(out, m_notDecoded);
    }
    if (m_notDecoded && m_notVerified) out.append(u", ");
    if (m_notVerified) {
      out.append(u"verified: ");
      AppendNumber(out, m_notVerified);
    }
    out.append(u".");
  }
  if (m_globalNotAccessible || m_profileNotAccessible) {
    out.append(u" Failed to access ");
    if (m_profileNotAccessible) out.append(u"the profile");
    if (m_profileNotAccessible && m_globalNotAccessible) out.append(u" and ");
    if (m_globalNotAccessible) out.append(u"global settings");
    out.append(u".");
  }
  return out;
}

}  // namespace SshClient
