// Helpers for the settings trees of the file system (QtNameValueTree inside
// QtKroInit): looking keys up, yes/no words, comma-separated word lists and
// the per-mount white and black lists of names.
//
// Keys are matched exactly (case-sensitive). Setting words are compared
// ignoring ASCII case.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "framework/QtVect.h"
#include "framework/quanta/QtNameValueTree.h"
#include "framework/quanta/QtStr.h"
#include "vfs/SettingWords.h"

namespace SettingsTree {

// The first direct child named key, or null (also when the tree has no
// child list).
const QtNameValueTree* FindChild(const QtNameValueTree& tree, SeqPtr<WCHAR> key);
// Every direct child named key, in order; an empty vector when none.
RefPtr<QtVectS<QtNameValueTree>> FindChildren(const QtNameValueTree& tree, SeqPtr<WCHAR> key);
// The value of FindChild's child as stored (may be null), or null when
// there is no such child.
RefPtrConst<QtStr> GetValue(const QtNameValueTree& tree, SeqPtr<WCHAR> key);
// A new node with the tree's name and value and the same children, except
// that every direct child named key is replaced by a new childless node with
// that name and the given value. The other children are shared, not copied.
RefPtr<QtNameValueTree> CopyWithValue(const QtNameValueTree& tree, SeqPtr<WCHAR> key, RefPtr<QtStr> value);

}  // namespace SettingsTree

// The index of the word the text is in words (ignoring ASCII case unless
// exact), or -1.
int SettingWordIndex(SeqPtr<WCHAR> text, SettingWordList words, bool exact = false);
// One of SettingWords::kTrue ("Yes", "True", ...).
bool IsTrueSettingWord(SeqPtr<WCHAR> text);
// One of SettingWords::kFalse ("No", "False", ...).
bool IsFalseSettingWord(SeqPtr<WCHAR> text);

// How many non-empty ","-separated items of list equal one of the
// ","-separated items of words (ordinal comparison ignoring case; no blanks
// are trimmed). Each list item counts at most once, so a word given twice
// counts twice. When matched is given, the matching list items are appended
// to it in list order, joined by ",".
uint64_t CountListedWords(SeqPtr<WCHAR> list, SeqPtr<WCHAR> words, ncwstring* matched = nullptr);

// True when the last component of path (trailing "/" ignored) is refused:
// a whitelist is given and none of its patterns matches the name (an empty
// whitelist refuses every name), or a blacklist is given and one of its
// patterns does. Lists are "/"-separated wildcard patterns ("*", "?")
// compared ignoring case; either may be null. A path without a last
// component ("/", "") is never refused.
bool MatchNameFilter(SeqPtr<WCHAR> path, const QtStr* whitelist, const QtStr* blacklist);
