/*
 * Implements the event base and the text pieces that the Describe methods are built from. An event
 * gets its time at construction, while its text is made only when Describe runs, from the fields
 * as they then stand. Most pieces append to a text owned by the caller; names and peer texts are
 * first sanitized into a separate text.
 */
#include "ssh/client/logs/SshClientLog.h"

#include "base/LazySingleton.h"
#include "base/PerfTimeSource.h"
#include "framework/TextSanitizer.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/transport/SshAlgNames.h"

namespace SshClient {

// The time is that of the event's creation, however late it is logged or rendered.
Log::Log() : m_time(LazySingleton<PerfTimeSource>::Get()->GetTime()) {}

basic_ncstring<WCHAR> Log::JumpPrefixed(const Log& event, SeqPtr<WCHAR> text) {
  basic_ncstring<WCHAR> out = LogText::Begin(event);
  out.append(text);
  return out;
}

bool KexNegAlgs::operator==(const KexNegAlgs& x) const {
  // A field added to KexNegAlgs must be added here too, or exchanges that differ only in it
  // compare as equal.
  return m_strictKex == x.m_strictKex && m_kexAlg == x.m_kexAlg && m_cipherIn == x.m_cipherIn &&
         m_cipherOut == x.m_cipherOut && m_macIn == x.m_macIn && m_macOut == x.m_macOut &&
         m_dhGroupName == x.m_dhGroupName && m_dhGroupBits == x.m_dhGroupBits && m_comprIn == x.m_comprIn &&
         m_comprOut == x.m_comprOut;
}

// Defined here and not in the header, which only forward-declares the types held by these classes'
// RefPtr members.
AuthLog::~AuthLog() = default;
GmicLog::~GmicLog() = default;

namespace LogText {

Text Begin(const Log& event) { return event.m_jump ? Text(u"Jump proxy: ") : Text(); }

void Period(Text& out) {
  if (out.back() != u'.') out.push_back(u'.');
}

void AppendProfile(Text& out, const RefPtrConst<QtStr>& profile, bool required) {
  // Leaves before GetRef, whose check would fail on a null profile.
  if (!required && !profile) return;
  Text safe;
  SanitizeText(safe, profile.GetRef().AsSeq(), SanReplace);
  out.append(safe);
}

void AppendL(Text& out, SeqPtr<WCHAR> text) {
  Text safe;
  SanitizeUntrustedTextForLog(safe, text);
  out.append(safe);
}

Text U(SeqPtr<WCHAR> text) {
  Text safe;
  SanitizeUntrustedText(safe, text, 10000, kSanitizeMultiLine);
  return safe;
}

void AppendK(Text& out, SeqPtr<WCHAR> text) {
  Text safe;
  SanitizeUntrustedText(safe, text, 2000, kSanitizeSingleLine);
  out.append(safe);
}

void AppendB(Text& out, SeqPtr<WCHAR> text) {
  Text safe;
  SanitizeText(safe, text, 0x4841);
  out.append(safe);
}

Text D(SeqPtr<WCHAR> list) { return TranslateAlgList(1, list); }
Text R(SeqPtr<WCHAR> list) { return TranslateAlgList(2, list); }

void AppendInOut(Text& out, SeqPtr<WCHAR> in, SeqPtr<WCHAR> outText) {
  // Two empty texts count as equal and add nothing. If only the incoming one is set, say "zlib",
  // the result is "zlib (in)".
  if (CompareSeq(in, outText, 0) == 0 && in.size() == outText.size()) {
    out.append(in);
    return;
  }
  if (!in.empty()) {
    out.append(in);
    out.append(u" (in)");
  }
  if (!in.empty() && !outText.empty()) out.append(u" / ");
  if (!outText.empty()) {
    out.append(outText);
    out.append(u" (out)");
  }
}

void AppendNumber(Text& out, uint64_t n) { out += Text::FromNumber(n, 10); }

void AppendError(Text& out, SeqPtr<WCHAR> prefix, const ErrorInfo& error, bool trimmed) {
  const Text e = error.Describe();
  // Skips the prefix as well, so no " Reason: " is left dangling without a reason.
  if (e.empty()) return;
  out.append(prefix);
  out.append(trimmed ? TrimWhiteSpace(e.AsSeq()) : e.AsSeq());
}

SeqPtr<WCHAR> AlgKindText(int32_t kind) {
  switch (kind) {
    case 0:
      return u"key exchange";
    case 1:
      return u"host key";
    case 2:
      return u"encryption";
    case 3:
      return u"data integrity";
    case 4:
      return u"compression";
    default:
      return u"[unrecognized algorithm]";
  }
}

}  // namespace LogText

}  // namespace SshClient
