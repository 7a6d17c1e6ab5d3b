// A pattern with the wildcards "*" (any run) and "?" (one UTF-16 unit); no
// other character is special, unless the pattern takes "\" as an escape:
// then "\*" and "\?" are a "*" and a "?" of the text.
#pragma once

#include <deque>
#include <vector>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

class TextPattern {
 public:
  TextPattern() = default;
  virtual ~TextPattern() = default;

  // An empty text removes the pattern. With escapes, "\*" and "\?" stand
  // for themselves; a "\" before anything else is a "\" of the text.
  void Set(SeqPtr<WCHAR> text, bool escapes = false);
  // Whether text[i] is the "\" of such an escape ("\*" or "\?").
  static bool EscapeAt(SeqPtr<WCHAR> text, uint64_t i) {
    return text[i] == u'\\' && i + 1 < text.size() && (text[i + 1] == u'*' || text[i + 1] == u'?');
  }
  bool HasPattern() const { return m_hasPattern; }

  // Non-empty on a match: the text with the pattern's literal characters in
  // place of the ones they matched (which matters for letter case). Without
  // a pattern: a copy of the text. Mode: SeqCmpMode.
  basic_ncstring<WCHAR> Apply(SeqPtr<WCHAR> text, int mode) const;

 private:
  // The text between two runs of "*"; literal marks the positions of a "?"
  // that was escaped (empty when none was).
  struct Segment {
    basic_ncstring<WCHAR> text;
    std::vector<bool> literal;
    uint64_t size() const { return text.size(); }
    bool empty() const { return text.empty(); }
  };
  bool m_hasPattern = false;
  std::deque<Segment> m_segments;
};
