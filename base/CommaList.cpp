/*
 * Set operations on comma lists, built from a walk over the items and a binary membership test.
 * ForEachItem walks with flags 0, so empty pieces are skipped and blanks count as part of an item.
 * Results follow the order of the list being walked, and CommaListAppend keeps it from adding
 * duplicates.
 */
#include "base/CommaList.h"

namespace {

using W = SeqPtr<WCHAR>;

bool IsBlank(WCHAR c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

W Trim(W s) {
  uint64_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return W(s.data() + b, e - b);
}

bool Same(W a, W b) { return a.size() == b.size() && CompareSeq(a, b, 0) == 0; }

// Calls fn(item, start, end) for each non-empty piece between commas.
template <class Fn>
void ForEachItem(W list, Fn&& fn) {
  ForEachCommaItem(list, 0, [&](W it) {
    // Items are views into list, so the pointer difference is the item's offset in characters.
    const uint64_t start = static_cast<uint64_t>(it.data() - list.data());
    return fn(it, start, start + it.size());
  });
}

}  // namespace

bool CommaListContains(W list, W item, uint32_t flags) {
  if (flags & kCommaListTrim) item = Trim(item);
  bool found = false;
  ForEachCommaItem(list, flags, [&](W it) {
    if (flags & kCommaListTrim) it = Trim(it);
    found = Same(it, item);
    return !found;
  });
  return found;
}

void CommaListAppend(basic_ncstring<WCHAR>& out, W list, uint32_t flags) {
  ForEachItem(list, [&](W it, uint64_t, uint64_t) {
    // Tested against out as it grows: appending "a,b,a" to an empty out gives "a,b".
    if (!CommaListContains(out.AsSeq(), it, flags)) {
      if (!out.empty()) out.append(flags & kCommaListTrim ? W(u", ") : W(u","));
      out.append(flags & kCommaListTrim ? Trim(it) : it);
    }
    return true;
  });
}

void RemoveCommaListItems(basic_ncstring<WCHAR>& list, W items) {
  ForEachItem(items, [&](W item, uint64_t, uint64_t) {
    bool again = true;
    while (again) {
      again = false;
      // Taken anew on each pass, because the erase below changes the string and makes earlier
      // offsets stale.
      W whole = list.AsSeq();
      uint64_t from = 0, to = 0;
      ForEachItem(whole, [&](W it, uint64_t s, uint64_t e) {
        if (!Same(it, item)) return true;
        from = s;
        to = e;
        // Removing "b" from "a,b,c" erases [2,4) and leaves "a,c"; removing "c" erases [3,5) and
        // leaves "a,b".
        if (to < whole.size())
          ++to;  // the comma after it
        else if (from > 0)
          --from;  // the last item: the comma before it
        again = true;
        return false;
      });
      if (again) list.erase(from, to - from);
    }
    return true;
  });
}

// The result points into first's characters and is valid only as long as they are.
W CommaListFirstCommon(W first, W second) {
  W found;
  ForEachItem(first, [&](W it, uint64_t, uint64_t) {
    if (CommaListContains(second, it, 0)) {
      found = it;
      return false;
    }
    return true;
  });
  return found;
}

basic_ncstring<WCHAR> CommaListIntersect(W first, W second) {
  basic_ncstring<WCHAR> out;
  ForEachItem(first, [&](W it, uint64_t, uint64_t) {
    if (CommaListContains(second, it, 0)) CommaListAppend(out, it, 0);
    return true;
  });
  return out;
}

void CommaListExcept(basic_ncstring<WCHAR>& out, W first, W second) {
  ForEachItem(first, [&](W it, uint64_t, uint64_t) {
    if (!CommaListContains(second, it, 0)) CommaListAppend(out, it, 0);
    return true;
  });
}
