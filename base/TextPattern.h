// A pattern with the wildcards "*" (any run) and "?" (one UTF-16 unit); no
// other character is special.
#pragma once

#include <deque>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

class TextPattern {
 public:
  TextPattern() = default;
  virtual ~TextPattern() = default;

  // An empty text removes the pattern.
  void Set(SeqPtr<WCHAR> text);
  bool HasPattern() const { return m_hasPattern; }

  // Non-empty on a match: the text with the pattern's literal characters in
  // place of the ones they matched (which matters for letter case). Without
  // a pattern: a copy of the text. Mode: SeqCmpMode.
  basic_ncstring<WCHAR> Apply(SeqPtr<WCHAR> text, int mode) const;

 private:
  bool m_hasPattern = false;
  std::deque<basic_ncstring<WCHAR>> m_segments;
};
