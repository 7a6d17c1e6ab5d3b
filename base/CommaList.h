// Comma-separated lists, the shape of every SSH algorithm list. Items are
// the non-empty pieces between ","; comparisons are binary. Flag bit 0
// (kCommaListTrim): items are trimmed of tab, LF, CR and space, and
// appended items are separated by ", ". Flag bit 1 (kCommaListKeepEmpty):
// empty pieces are items too ("a,,b" has an empty middle item; an empty
// list still has none), as the client's settings carry them.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

constexpr uint32_t kCommaListTrim = 1;
constexpr uint32_t kCommaListKeepEmpty = 2;

// Calls fn(item) for each item of list, in order; when fn returns bool,
// false stops the walk. Items are not trimmed here.
template <class Fn>
void ForEachCommaItem(SeqPtr<WCHAR> list, uint32_t flags, Fn&& fn) {
  if (list.empty()) return;
  uint64_t start = 0;
  for (uint64_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] != u',') continue;
    if (i > start || (flags & kCommaListKeepEmpty)) {
      const SeqPtr<WCHAR> item(list.data() + start, i - start);
      if constexpr (std::is_same_v<decltype(fn(item)), bool>) {
        if (!fn(item)) return;
      } else {
        fn(item);
      }
    }
    start = i + 1;
  }
}

bool CommaListContains(SeqPtr<WCHAR> list, SeqPtr<WCHAR> item, uint32_t flags);
// Appends each item of list that out does not contain yet.
void CommaListAppend(basic_ncstring<WCHAR>& out, SeqPtr<WCHAR> list, uint32_t flags);
// Removes every whole item equal to one of items, with one comma.
void RemoveCommaListItems(basic_ncstring<WCHAR>& list, SeqPtr<WCHAR> items);
// The first item of first that second contains (the first list's order
// wins); empty when none.
SeqPtr<WCHAR> CommaListFirstCommon(SeqPtr<WCHAR> first, SeqPtr<WCHAR> second);
basic_ncstring<WCHAR> CommaListIntersect(SeqPtr<WCHAR> first, SeqPtr<WCHAR> second);
// The items of first that second does not contain, each once.
void CommaListExcept(basic_ncstring<WCHAR>& out, SeqPtr<WCHAR> first, SeqPtr<WCHAR> second);
