// Comma-separated lists, the shape of every SSH algorithm list. Items are
// the non-empty pieces between ","; comparisons are binary. Flag bit 0:
// items are trimmed of tab, LF, CR and space, and appended items are
// separated by ", ".
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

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
