#include "base/TextPattern.h"

namespace {

using W = SeqPtr<WCHAR>;

// The segment against a text of the same length: "?" takes the text's unit,
// the rest must compare equal in the mode. The copy on a match, else empty.
basic_ncstring<WCHAR> MatchSegment(const basic_ncstring<WCHAR>& seg, W text, int mode) {
  if (seg.size() != text.size()) return basic_ncstring<WCHAR>();
  basic_ncstring<WCHAR> copy(seg);
  for (uint64_t i = 0; i < copy.size(); ++i)
    if (copy[i] == '?') copy[i] = text[i];
  if (CompareSeq(copy.AsSeq(), text, mode) != 0) return basic_ncstring<WCHAR>();
  return copy;
}

}  // namespace

void TextPattern::Set(W text) {
  m_segments.clear();
  m_hasPattern = !text.empty();
  if (!m_hasPattern) return;
  uint64_t start = 0;
  for (uint64_t i = 0; i < text.size(); ++i) {
    if (text[i] != '*') continue;
    if (i > 0 && text[i - 1] == '*') {
      start = i + 1;
      continue;
    }
    m_segments.emplace_back(W(text.data() + start, i - start));
    start = i + 1;
  }
  m_segments.emplace_back(W(text.data() + start, text.size() - start));
}

basic_ncstring<WCHAR> TextPattern::Apply(W text, int mode) const {
  if (!m_hasPattern) return basic_ncstring<WCHAR>(text);
  if (m_segments.size() == 1) {
    // An empty text never matches (a non-empty match is the success signal).
    return MatchSegment(m_segments.front(), text, mode);
  }
  basic_ncstring<WCHAR> none;
  if (text.empty()) return none;
  const basic_ncstring<WCHAR>& first = m_segments.front();
  const basic_ncstring<WCHAR>& last = m_segments.back();
  if (text.size() < first.size()) return none;
  basic_ncstring<WCHAR> head;
  if (!first.empty()) {
    head = MatchSegment(first, W(text.data(), first.size()), mode);
    if (head.empty()) return none;
  }
  W rest(text.data() + first.size(), text.size() - first.size());
  if (rest.size() < last.size()) return none;
  basic_ncstring<WCHAR> tail;
  if (!last.empty()) {
    tail = MatchSegment(last, W(rest.data() + rest.size() - last.size(), last.size()), mode);
    if (tail.empty()) return none;
  }
  rest = W(rest.data(), rest.size() - last.size());
  basic_ncstring<WCHAR> out(head);
  for (size_t k = 1; k + 1 < m_segments.size(); ++k) {
    const basic_ncstring<WCHAR>& seg = m_segments[k];
    if (seg.empty()) continue;
    if (rest.size() < seg.size()) return none;
    bool found = false;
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
