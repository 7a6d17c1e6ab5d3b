/*
 * Looks up settings in a tree of named nodes and tests texts against word and pattern lists. Tree
 * lookups go through one exact name comparison and look at direct children only. The list
 * functions share one item walker, whose callback ends the walk by returning true. Nothing here
 * changes the tree it is given or keeps state between calls.
 */
#include "vfs/SettingsTree.h"

#include "base/TextPattern.h"

namespace {

bool NameIs(const QtNameValueTree& node, SeqPtr<WCHAR> key) {
  // A node without a name is compared as an empty text.
  const SeqPtr<WCHAR> name = node.m_name ? node.m_name->AsSeq() : SeqPtr<WCHAR>();
  return name.Equals(key, SeqCmpBinary);
}

// Calls f for every non-empty item of a list separated by sep.
template <class F>
void ForEachItem(SeqPtr<WCHAR> list, WCHAR sep, F&& f) {
  // Empty items are passed over, so "a,,b" yields a and b.
  while (!list.empty()) {
    const SeqPtr<WCHAR> item = list.TakeUntil(sep);
    list.Skip(1);
    if (!item.empty() && f(item)) return;
  }
}

// Whether one of the "/"-separated patterns matches the name.
bool AnyPatternMatches(SeqPtr<WCHAR> patterns, SeqPtr<WCHAR> name) {
  bool found = false;
  ForEachItem(patterns, u'/', [&](SeqPtr<WCHAR> item) {
    TextPattern p;
    p.Set(item);
    // found is overwritten for each pattern, so the walk must end at the first match or a later
    // pattern would reset it.
    found = !p.Apply(name, SeqCmpOrdinalNoCase).empty();
    return found;
  });
  return found;
}

}  // namespace

namespace SettingsTree {

const QtNameValueTree* FindChild(const QtNameValueTree& tree, SeqPtr<WCHAR> key) {
  if (!tree.m_nested) return nullptr;
  const QtVectS<QtNameValueTree>& children = tree.m_nested.GetRef();
  for (uint64_t i = 0; i < children.Size(); ++i)
    if (NameIs(*children.At(i), key)) return children.At(i);
  return nullptr;
}

RefPtr<QtVectS<QtNameValueTree>> FindChildren(const QtNameValueTree& tree, SeqPtr<WCHAR> key) {
  RefPtr<QtVectS<QtNameValueTree>> out(new QtVectS<QtNameValueTree>);
  if (!tree.m_nested) return out;
  const QtVectS<QtNameValueTree>& children = tree.m_nested.GetRef();
  for (uint64_t i = 0; i < children.Size(); ++i)
    if (NameIs(*children.At(i), key)) out->Add(children.ConstPtrAt(i));
  return out;
}

RefPtrConst<QtStr> GetValue(const QtNameValueTree& tree, SeqPtr<WCHAR> key) {
  const QtNameValueTree* child = FindChild(tree, key);
  return child ? child->m_value : RefPtrConst<QtStr>();
}

// Replaces existing children only: a key the tree does not have is not added, and a tree without a
// child list stays without one. Replacements share the one value object, and their own children
// are dropped.
RefPtr<QtNameValueTree> CopyWithValue(const QtNameValueTree& tree, SeqPtr<WCHAR> key, RefPtr<QtStr> value) {
  RefPtr<QtVectS<QtNameValueTree>> nested;
  if (tree.m_nested) {
    nested = new QtVectS<QtNameValueTree>;
    const QtVectS<QtNameValueTree>& children = tree.m_nested.GetRef();
    for (uint64_t i = 0; i < children.Size(); ++i) {
      if (NameIs(*children.At(i), key))
        nested->Add(RefPtrConst<QtNameValueTree>(new QtNameValueTree(children.At(i)->m_name, value, nullptr)));
      else
        nested->Add(children.ConstPtrAt(i));
    }
  }
  return RefPtr<QtNameValueTree>(new QtNameValueTree(tree.m_name, tree.m_value, nested));
}

}  // namespace SettingsTree

// The first equal word wins, and its position is the result: "readexist" in kMountMode gives 1,
// which is also its bit number.
int SettingWordIndex(SeqPtr<WCHAR> text, SettingWordList words, bool exact) {
  for (size_t i = 0; i < words.size(); ++i)
    if (exact ? text.Equals(SeqPtr<WCHAR>(words[i])) : text.Equals(SeqPtr<WCHAR>(words[i]), SeqCmpAsciiNoCase))
      return static_cast<int>(i);
  return -1;
}

// A text in neither list, such as "maybe", is false here and in IsFalseSettingWord, so telling it
// from a real "No" takes both calls.
bool IsTrueSettingWord(SeqPtr<WCHAR> text) { return SettingWordIndex(text, SettingWords::kTrue) >= 0; }

bool IsFalseSettingWord(SeqPtr<WCHAR> text) { return SettingWordIndex(text, SettingWords::kFalse) >= 0; }

// For the list "a,B,a" and the words "A,C" the count is 2 and matched receives "a,a", spelled as
// in the list.
uint64_t CountListedWords(SeqPtr<WCHAR> list, SeqPtr<WCHAR> words, ncwstring* matched) {
  uint64_t count = 0;
  ForEachItem(list, u',', [&](SeqPtr<WCHAR> item) {
    bool hit = false;
    ForEachItem(words, u',', [&](SeqPtr<WCHAR> word) {
      hit = item.Equals(word, SeqCmpOrdinalNoCase);
      return hit;
    });
    if (hit) {
      ++count;
      if (matched) {
        if (!matched->empty()) matched->push_back(u',');
        matched->append(item);
      }
    }
    // Returning false keeps the outer walk going, since later items must be counted too.
    return false;
  });
  return count;
}

bool MatchNameFilter(SeqPtr<WCHAR> path, const QtStr* whitelist, const QtStr* blacklist) {
  if (!whitelist && !blacklist) return false;
  // "/docs/a.txt/" is cut to "/docs/a.txt"; start then moves back to 6, just after the last slash,
  // and the name is "a.txt".
  SeqPtr<WCHAR> trimmed = path.TakeBeforeTrailing(SeqPtr<WCHAR>(u"/"));
  uint64_t start = trimmed.size();
  while (start > 0 && trimmed[start - 1] != u'/') --start;
  const SeqPtr<WCHAR> name(trimmed.data() + start, trimmed.size() - start);
  if (name.empty()) return false;
  // With both lists given a name has to pass both: a whitelist match does not spare it from the
  // blacklist.
  if (whitelist && !AnyPatternMatches(whitelist->AsSeq(), name)) return true;
  return blacklist && AnyPatternMatches(blacklist->AsSeq(), name);
}
