// Comma-separated name lists as the client's settings and the SSH protocol
// carry them, and exact comparisons of texts and byte strings.
#pragma once

#include <cstdint>

#include "base/CommaList.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "crypto/ByteBuffers.h"
#include "platform/WinTypes.h"

namespace SshClient {

// Calls f with each item of the list, as it stands (an empty list has
// none; "a,,b" has an empty middle item).
template <class F>
void ForEachName(SeqPtr<WCHAR> list, F f) {
  ForEachCommaItem(list, kCommaListKeepEmpty, f);
}

// Equal length and characters; with anyAsciiCase, A-Z equal a-z.
inline bool SameText(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b, bool anyAsciiCase = false) {
  if (a.size() != b.size()) return false;
  for (uint64_t i = 0; i < a.size(); ++i) {
    WCHAR x = a[i], y = b[i];
    if (anyAsciiCase) {
      if (x >= u'A' && x <= u'Z') x = static_cast<WCHAR>(x + 32);
      if (y >= u'A' && y <= u'Z') y = static_cast<WCHAR>(y + 32);
    }
    if (x != y) return false;
  }
  return true;
}

inline bool ListHas(SeqPtr<WCHAR> list, SeqPtr<WCHAR> name) {
  return ::CommaListContains(list, name, kCommaListKeepEmpty);
}

// Appends the name unless the list already holds it (or it is empty).
inline void AppendName(basic_ncstring<WCHAR>& list, SeqPtr<WCHAR> name) {
  if (name.empty() || ListHas(list.AsSeq(), name)) return;
  if (!list.empty()) list.push_back(u',');
  list.append(name);
}

}  // namespace SshClient
