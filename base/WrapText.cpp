/*
 * Folds the text into a private copy, then scans it once, tracking the column and the latest
 * possible break. When a line overflows or a hard break comes, the part up to the break goes to
 * the output and the column is rebased to what is left over.
 */
#include "base/WrapText.h"

#include "base/datavect.h"
#include "platform/FoldString.h"

namespace {

constexpr uint64_t kNoCandidate = ~uint64_t(0);

bool IsLineEnd(WCHAR c) { return c == u'\n' || c == u'\r'; }

basic_ncstring<WCHAR> Fold(SeqPtr<WCHAR> text) {
  basic_ncstring<WCHAR> folded;
  if (text.n_ == 0) return folded;
  // This can wrap for a huge n_, so the test below checks n_ too; FoldStringW takes its lengths as
  // int.
  const uint64_t room = 2 * text.n_ + 100;
  if (text.n_ < 0x7FFFFFFF && room < 0x7FFFFFFF) {
    datavect<WCHAR> scratch;
    scratch.resize(room);
    if (!scratch.alloc_fail()) {
      const int n = FoldStringW(MAP_FOLDCZONE | MAP_PRECOMPOSED | MAP_FOLDDIGITS, text.p_, static_cast<int>(text.n_),
                                scratch.data(), static_cast<int>(room));
      if (n > 0) {
        folded.assign(scratch.data(), static_cast<uint64_t>(n));
        return folded;
      }
    }
  }
  folded.assign(u"[ERROR - unable to fold text to be wrapped]");
  return folded;
}

}  // namespace

void WrapText(basic_ncstring<WCHAR>& out, SeqPtr<WCHAR> text, uint32_t width, SeqPtr<WCHAR> separator) {
  const basic_ncstring<WCHAR> folded = Fold(text);
  const WCHAR* t = folded.c_str();
  const uint64_t n = folded.size();

  if (width == 0) {
    for (uint64_t i = 0; i < n; ++i) {
      if (t[i] == u'\n')
        out += separator;
      else if (t[i] != u'\r')
        out += t[i];
    }
    return;
  }

  const uint64_t w = width < 63 ? 63 : width;
  // Width 100 gives 25; width 40 is raised to 63 and gives 20.
  const uint64_t lookBack = w > 80 ? w / 4 : 20;
  bool firstLine = true;
  uint64_t lineStart = 0;
  uint64_t candidate = kNoCandidate;
  uint64_t column = 0;
  uint64_t columnAtCandidate = 0;

  // Emits [lineStart, candidate), so candidate must be set. The separator goes before each line
  // but the first, which leaves none at the end.
  auto endLine = [&] {
    if (!firstLine) out += separator;
    firstLine = false;
    out.append(t + lineStart, candidate - lineStart);
    column -= columnAtCandidate;
    const WCHAR c = candidate < n ? t[candidate] : 0;
    if (c == u' ' || IsLineEnd(c)) {
      // The dropped space was counted in column, a line end was not.
      if (c == u' ' && column > 0) --column;
      lineStart = candidate + 1;
    } else {
      lineStart = candidate;  // a tab or a cut word begins the next line
    }
    candidate = kNoCandidate;
  };

  for (uint64_t i = 0; i < n; ++i) {
    const WCHAR c = t[i];
    if (c == u'\t') {
      candidate = i;
      // The column before the tab, so that its 8 columns count towards the next line if the break
      // falls here.
      columnAtCandidate = column;
      column += 8;
    } else if (c == u' ') {
      candidate = i;
      columnAtCandidate = column;
      column += 1;
    } else if (IsLineEnd(c)) {
      const WCHAR other = c == u'\n' ? u'\r' : u'\n';
      if (i > 0 && t[i - 1] == other && lineStart == i) {
        // The second half of a CR LF (or LF CR) pair: already broken.
        lineStart = i + 1;
        candidate = kNoCandidate;
        continue;
      }
      candidate = i;
      columnAtCandidate = column;
      endLine();
      continue;
    } else {
      column += 1;
    }
    if (column > w) {
      // With w = 100 and a space at index 80, overflow at index 100 looks back 20 and breaks
      // there, leaving column 20. Without a near break the current character starts the next line.
      if (candidate == kNoCandidate || candidate < lineStart || i - candidate > lookBack) {
        candidate = i;
        columnAtCandidate = column - 1;
      }
      endLine();
    }
  }
  if (lineStart < n) {
    if (!firstLine) out += separator;
    out.append(t + lineStart, n - lineStart);
  }
}
