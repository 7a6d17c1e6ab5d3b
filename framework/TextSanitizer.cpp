/*
 * Cleans UTF-16 text for logs in one pass, or in two when it has too many line breaks.
 * SanitizeText folds the input if asked, then lets a Sanitizer append the cleaned text to a fresh
 * string while it counts the breaks it keeps. If TooManyLines says so, the tab expansions are
 * undone and a second Sanitizer runs over that result with the limit flag cleared.
 * SanitizeUntrustedText cuts the input beforehand and shortens the output afterwards, so both the
 * work and the result are bounded.
 */
#include "framework/TextSanitizer.h"

#include <climits>
#include <new>
#include <vector>

#include "base/Ensure.h"
#include "framework/UnsuitableChars.h"
#include "platform/FoldString.h"

// Binary search with hi exclusive. It relies on kUnsuitableChars being sorted and free of
// overlaps; first and last both belong to their range.
bool IsUnsuitableChar(uint32_t cp) {
  unsigned lo = 0, hi = kUnsuitableCharCount;
  while (lo < hi) {
    const unsigned mid = (lo + hi) / 2;
    if (cp < kUnsuitableChars[mid].first)
      hi = mid;
    else if (cp > kUnsuitableChars[mid].last)
      lo = mid + 1;
    else
      return true;
  }
  return false;
}

namespace {

constexpr WCHAR kReplacement = 0xFFFD;

// A wider set than the four characters TrimWhiteSpace strips: it adds U+00A0, U+2000 to U+200A and
// other Unicode spaces.
bool IsTrimSpace(WCHAR c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20 || c == 0xA0 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

struct TabExpansion {
  uint64_t pos;
  uint64_t count;
};

class Sanitizer {
 public:
  Sanitizer(basic_ncstring<WCHAR>& out, uint32_t flags) : m_out(out), m_flags(flags) {}

  // One pass over in. validate: characters above U+007F and control
  // characters are handled by the flags (first pass); otherwise they are
  // copied (the second pass works on output of the first).
  void Pass(SeqPtr<WCHAR> in, bool validate) {
    // The counters start afresh, but m_out is appended to and not cleared.
    m_lines = 0;
    m_breakChars = 0;
    m_lineStart = m_out.size();
    uint64_t n = in.size();
    bool skipping = false;
    if (m_flags & SanTrim) {
      while (n && IsTrimSpace(in[n - 1])) --n;
      // Skipping swallows tabs and line breaks too, since IsTrimSpace accepts them. With breaks
      // kept, "a\n\n  b" therefore keeps only the first break. Spaces in front of a break stay.
      skipping = true;
    }
    for (uint64_t i = 0; i < n;) {
      const WCHAR c = in[i];
      if (skipping) {
        if (IsTrimSpace(c)) {
          ++i;
          continue;
        }
        skipping = false;
      }
      if (c == u'\t') {
        ++i;
        // No WCHAR equals -1, so the end of the text never passes for a following space.
        Tab(i < n ? int32_t(in[i]) : -1);
        continue;
      }
      if (c == u'\n' || c == u'\r') {
        SeqPtr<WCHAR> brk;
        // A CR LF pair is taken as one break, so it counts as one line.
        if (c == u'\r' && i + 1 < n && in[i + 1] == u'\n') {
          brk = SeqPtr<WCHAR>(u"\r\n");
          i += 2;
        } else {
          brk = c == u'\n' ? SeqPtr<WCHAR>(u"\n") : SeqPtr<WCHAR>(u"\r");
          ++i;
        }
        LineBreak(brk, i < n ? int32_t(in[i]) : -1);
        if (m_flags & SanTrim) skipping = true;
        continue;
      }
      if (!validate) {
        Put(c);
        ++i;
        continue;
      }
      // U+0080 to U+009F are not caught here; they go through the branch for characters above
      // U+007F.
      if (c < 0x20 || c == 0x7F) {
        if (m_flags & SanReplaceControl)
          Put(kReplacement);
        else if (m_flags & SanDropControl) {
        } else if (m_flags & SanReplace)
          Put(kReplacement);
        else
          Put(c);
        ++i;
        continue;
      }
      if (c > 0x7F && (m_flags & (SanReplace | SanDropNonAscii | SanReplaceNonAscii))) {
        if (m_flags & SanReplaceNonAscii) {
          Put(kReplacement);
          ++i;
        } else if (m_flags & SanDropNonAscii) {
          ++i;
        } else {
          uint32_t cp = c;
          uint64_t units = 1;
          if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            // For example D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate without
            // its partner is looked up under its own value.
            cp = 0x10000 + ((uint32_t(c) - 0xD800) << 10) + (uint32_t(in[i + 1]) - 0xDC00);
            units = 2;
          }
          // An unsuitable pair becomes a single U+FFFD, because i then moves on by both units.
          if (cp > 0x2FFFF || IsUnsuitableChar(cp)) {
            Put(kReplacement);
          } else {
            Put(c);
            if (units == 2) Put(in[i + 1]);
          }
          i += units;
        }
        continue;
      }
      Put(c);
      ++i;
    }
  }

  bool TooManyLines() const {
    // Break characters are left out of the text length, so breaks cannot raise their own limit.
    // With 40 other characters the limit is 40 / 20 + 3 = 5, and a sixth break is too many.
    return (m_flags & SanLineBreaksLimited) && m_lines > (m_out.size() - m_breakChars) / 20 + 3;
  }

  // Turns the recorded tab expansions back into tabs, last first.
  void UndoTabExpansions() {
    // Going backwards keeps the earlier positions valid. "a\t\tb" records 3 spaces at 1 and 4 at
    // 4; undoing the first one first would shift the second from 4 to 2.
    for (uint64_t k = m_tabs.size(); k-- > 0;) {
      const TabExpansion& t = m_tabs[k];
      m_out.erase(t.pos, t.count);
      m_out.insert(t.pos, 1, u'\t');
    }
    m_tabs.clear();
  }

  uint32_t& Flags() { return m_flags; }

 private:
  void Put(WCHAR c) { m_out.push_back(c); }
  bool EndsWithSpace() const { return !m_out.empty() && m_out[m_out.size() - 1] == u' '; }

  void Tab(int32_t next) {
    if (m_flags & SanTabToStops) {
      const uint64_t col = m_out.size() - m_lineStart;
      // Always 1 to 4: column 5 gets 3 spaces, column 4 gets 4.
      const uint64_t count = 4 - col % 4;
      // Only recorded under the limit flag, since TooManyLines is false without it and nothing is
      // undone.
      if (m_flags & SanLineBreaksLimited) m_tabs.push_back(TabExpansion{m_out.size(), count});
      m_out.append(count, u' ');
    } else if (m_flags & SanTabToSpace) {
      Put(u' ');
    } else if (m_flags & SanTabToSpaceOnce) {
      if (!EndsWithSpace() && next != u' ') Put(u' ');
    } else if (m_flags & SanKeepTabs) {
      Put(u'\t');
    } else if (m_flags & SanDropTabs) {
    } else if (m_flags & SanReplaceControl) {
      Put(kReplacement);
    } else if (m_flags & SanDropControl) {
    } else if (m_flags & SanReplace) {
      Put(kReplacement);
    } else {
      Put(u'\t');
    }
  }

  // Only for breaks that stay in the output. Breaks that are replaced or dropped leave m_lineStart
  // alone, so tab columns run on.
  void CountedBreak(SeqPtr<WCHAR> text) {
    m_out.append(text);
    ++m_lines;
    m_breakChars += text.size();
    m_lineStart = m_out.size();
  }

  void LineBreak(SeqPtr<WCHAR> text, int32_t next) {
    if (m_flags & SanLineBreakCrLf)
      text = SeqPtr<WCHAR>(u"\r\n");
    else if (m_flags & SanLineBreakLf)
      text = SeqPtr<WCHAR>(u"\n");
    // Tested first, so the flags below are dormant while the limit is set. With kSanitizeMultiLine
    // the first pass keeps breaks as LF, and SanLineBreakToSpaceOnce takes effect only in the
    // second pass.
    if (m_flags & SanLineBreaksLimited) {
      CountedBreak(text);
    } else if (m_flags & SanLineBreakToSpace) {
      Put(u' ');
    } else if (m_flags & SanLineBreakToSpaceOnce) {
      if (!EndsWithSpace() && next != u' ') Put(u' ');
    } else if (m_flags & SanKeepLineBreaks) {
      CountedBreak(text);
    } else if (m_flags & SanDropLineBreaks) {
    } else if (m_flags & SanReplaceControl) {
      m_out.append(text.size(), kReplacement);
    } else if (m_flags & SanDropControl) {
    } else if (m_flags & SanReplace) {
      Put(kReplacement);
    } else {
      CountedBreak(text);
    }
  }

  basic_ncstring<WCHAR>& m_out;
  uint32_t m_flags;
  uint64_t m_lines = 0;
  uint64_t m_breakChars = 0;
  uint64_t m_lineStart = 0;
  std::vector<TabExpansion> m_tabs;
};

}  // namespace

SeqPtr<WCHAR> TrimWhiteSpace(SeqPtr<WCHAR> text) {
  auto ws = [](WCHAR c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; };
  const WCHAR* b = text.data();
  const WCHAR* e = b + text.size();
  while (e > b && ws(e[-1])) --e;
  while (b < e && ws(*b)) ++b;
  if (b == e) return SeqPtr<WCHAR>();
  return SeqPtr<WCHAR>(b, static_cast<uint64_t>(e - b));
}

// The result is built in tmp and moved to out at the end, which leaves out untouched on failure.
bool Fold(basic_ncstring<WCHAR>& out, SeqPtr<WCHAR> in) {
  if (in.empty()) {
    out.clear();
    return true;
  }
  KRO_ENSURE_TEXT(in.size() < INT_MAX, "in.n < NCINT_MAX", "Fold");
  const DWORD flags = MAP_FOLDDIGITS | MAP_PRECOMPOSED | MAP_FOLDCZONE;
  // With a destination length of 0, FoldStringW only returns the size needed.
  const int need = FoldStringW(flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (need <= 0) return false;
  basic_ncstring<WCHAR> tmp(static_cast<uint64_t>(need), u'\0');
  // The second call is told it may write need characters, so a shorter tmp would be overrun.
  if (tmp.size() != static_cast<uint64_t>(need)) throw std::bad_alloc();
  const int got = FoldStringW(flags, in.data(), static_cast<int>(in.size()), tmp.buffer(), need);
  if (got <= 0) return false;
  tmp.resize(static_cast<uint64_t>(got));
  out = static_cast<basic_ncstring<WCHAR>&&>(tmp);
  return true;
}

bool SanitizeText(basic_ncstring<WCHAR>& out, SeqPtr<WCHAR> in, uint32_t flags) {
  // Declared at this level because in may point into it until the first pass is over.
  basic_ncstring<WCHAR> folded;
  if ((flags & SanFold) && !in.empty()) {
    if (!Fold(folded, in)) return false;
    in = folded.AsSeq();
  }
  basic_ncstring<WCHAR> first;
  first.reserve(in.size());
  Sanitizer s(first, flags);
  s.Pass(in, true);
  if (!s.TooManyLines()) {
    out = static_cast<basic_ncstring<WCHAR>&&>(first);
    return true;
  }
  // Too many lines for the text: make it one line.
  if (flags & SanTabToStops) s.UndoTabExpansions();
  basic_ncstring<WCHAR> second;
  second.reserve(first.size());
  Sanitizer one(second, flags & ~uint32_t(SanLineBreaksLimited | SanLineBreakLf | SanLineBreakCrLf));
  one.Pass(first.AsSeq(), false);
  out = static_cast<basic_ncstring<WCHAR>&&>(second);
  return true;
}

void SanitizeUntrustedText(basic_ncstring<WCHAR>& out, SeqPtr<WCHAR> text, uint64_t maxChars, uint32_t flags) {
  KRO_ENSURE_TEXT(maxChars > 3, "maxChars > 3", "SanitizeUntrustedText");
  const bool cut = text.size() > maxChars;
  if (cut) text = SeqPtr<WCHAR>(text.data(), maxChars);
  const bool success = SanitizeText(out, text, flags);
  KRO_ENSURE(success, "SanitizeUntrustedText");
  const uint64_t n = out.size();
  // n is above maxChars - 3 here, so resize only shortens. With maxChars 10, a cut text cleaned to
  // 8 characters is reduced to 7 plus the dots; one cleaned to 7 just gets the dots.
  if (n > maxChars || (cut && n + 3 > maxChars)) {
    out.resize(maxChars - 3);
    out.append(u"...");
  } else if (cut) {
    out.append(u"...");
  }
}

void SanitizeUntrustedTextForLog(basic_ncstring<WCHAR>& out, SeqPtr<WCHAR> text) {
  // kSanitizeSingleLine has no SanFold bit, so SanitizeText cannot return false here.
  SanitizeUntrustedText(out, text, 1000, kSanitizeSingleLine);
}
