/*
 * Matches a text against a pattern with "*" and "?" and returns the matched text in the pattern's
 * own spelling, with the wildcard parts taken from the text. Set cuts the pattern at its stars
 * into segments; Apply ties the first and last segment to the ends of the text and looks for the
 * others in order between them. An empty result means no match, except that without a pattern the
 * text is returned as it is.
 */
#include "base/TextPattern.h"

#include <utility>

namespace {

using W = SeqPtr<WCHAR>;

// The segment against a text of the same length: "?" takes the text's unit
// (an escaped one stays), the rest must compare equal in the mode. The copy
// on a match, else empty.
template <class Segment>
basic_ncstring<WCHAR> MatchSegment(const Segment& seg, W text, int mode) {
  if (seg.text.size() != text.size()) return basic_ncstring<WCHAR>();
  basic_ncstring<WCHAR> copy(seg.text);
  for (uint64_t i = 0; i < copy.size(); ++i)
    if (copy[i] == '?' && !(i < seg.literal.size() && seg.literal[i])) copy[i] = text[i];
  if (CompareSeq(copy.AsSeq(), text, mode) != 0) return basic_ncstring<WCHAR>();
  return copy;
}

}  // namespace

void TextPattern::Set(W text, bool escapes) {
  m_segments.clear();
  m_hasPattern = !text.empty();
  if (!m_hasPattern) return;
  // A run of "*" ends a segment once.
  Segment seg;
  bool afterStar = false;
  for (uint64_t i = 0; i < text.size(); ++i) {
    WCHAR c = text[i];
    const bool escaped = escapes && EscapeAt(text, i);
    if (escaped) c = text[++i];
    if (c == '*' && !escaped) {
      // "a**b" gives the segments "a" and "b", and "*" alone gives two empty ones, so a single
      // segment means a pattern without a star.
      if (!afterStar) m_segments.push_back(std::exchange(seg, Segment()));
      afterStar = true;
      continue;
    }
    afterStar = false;
    if (escaped) {
      // Fills the gap with false: a third unit escaped after two plain ones gives false, false,
      // true.
      seg.literal.resize(seg.text.size() + 1, false);
      seg.literal.back() = true;
    }
    seg.text.push_back(c);
  }
  m_segments.push_back(std::move(seg));
}

basic_ncstring<WCHAR> TextPattern::Apply(W text, int mode) const {
  if (!m_hasPattern) return basic_ncstring<WCHAR>(text);
  if (m_segments.size() == 1) {
    // An empty text never matches (a non-empty match is the success signal).
    return MatchSegment(m_segments.front(), text, mode);
  }
  basic_ncstring<WCHAR> none;
  if (text.empty()) return none;
  const Segment& first = m_segments.front();
  const Segment& last = m_segments.back();
  if (text.size() < first.size()) return none;
  basic_ncstring<WCHAR> head;
  if (!first.empty()) {
    head = MatchSegment(first, W(text.data(), first.size()), mode);
    if (head.empty()) return none;
  }
  W rest(text.data() + first.size(), text.size() - first.size());
  // Measured on what the first segment left over, so the two ends cannot share units: "ab*ba" does
  // not match "aba".
  if (rest.size() < last.size()) return none;
  basic_ncstring<WCHAR> tail;
  if (!last.empty()) {
    tail = MatchSegment(last, W(rest.data() + rest.size() - last.size(), last.size()), mode);
    if (tail.empty()) return none;
  }
  rest = W(rest.data(), rest.size() - last.size());
  basic_ncstring<WCHAR> out(head);
  for (size_t k = 1; k + 1 < m_segments.size(); ++k) {
    const Segment& seg = m_segments[k];
    if (seg.empty()) continue;
    if (rest.size() < seg.size()) return none;
    bool found = false;
    // The leftmost match leaves the most text for later segments. For "a*b*c" on "axbyc" the rest
    // is "xby"; "b" is found at 1, out becomes "axb" and "y" remains for the last star.
    for (uint64_t pos = 0; pos + seg.size() <= rest.size(); ++pos) {
      basic_ncstring<WCHAR> m = MatchSegment(seg, W(rest.data() + pos, seg.size()), mode);
      if (m.empty()) continue;
      out.append(W(rest.data(), pos));
      out.append(m.AsSeq());
      rest = W(rest.data() + pos + seg.size(), rest.size() - pos - seg.size());
      found = true;
      break;
    }
    if (!found) return none;
  }
  out.append(rest);
  out.append(tail.AsSeq());
  return out;
}
