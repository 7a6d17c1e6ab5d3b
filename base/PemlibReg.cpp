/*
 * Supplies the registry wrappers with two text helpers, one turning a root key's name into its
 * predefined handle and one filling in environment references.
 */
#include "base/PemlibReg.h"

#include <cstdlib>

#include "base/TextConv.h"

namespace Pemlib {

HKEY RootKeyFromName(SeqPtr<WCHAR> name) {
  struct Root {
    const char16_t* name;
    HKEY key;
  } static const roots[] = {
      {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},     {u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
      {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},     {u"HKCU", HKEY_CURRENT_USER},
      {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {u"HKLM", HKEY_LOCAL_MACHINE},
      {u"HKEY_USERS", HKEY_USERS},                   {u"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
      {u"HKEY_DYN_DATA", HKEY_DYN_DATA},
  };
  for (const Root& r : roots) {
    SeqPtr<WCHAR> n(r.name);
    if (n.size() == name.size() && CompareSeq(n, name, SeqCmpAsciiNoCase) == 0) return r.key;
  }
  return nullptr;
}

basic_ncstring<WCHAR> ExpandEnvironmentText(SeqPtr<WCHAR> text) {
  basic_ncstring<WCHAR> out;
  uint64_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%') {
      uint64_t j = i + 1;
      while (j < text.size() && text[j] != '%') ++j;
      // An unclosed "%" and the empty pair "%%" are no references; their characters are copied as
      // they stand.
      if (j < text.size() && j > i + 1) {
        basic_ncstring<char> name = WideToNarrow(SeqPtr<WCHAR>(text.data() + i + 1, j - i - 1));
        const char* v = std::getenv(name.c_str());
        if (v) {
          out.append(NarrowToWide(SeqPtr<char>(v)).AsSeq());
          // Scanning resumes after the closing "%", so references inside the inserted value are
          // not expanded.
          i = j + 1;
          continue;
        }
        // Unknown: the reference stays, and its closing "%" may open the next.
        out.append(SeqPtr<WCHAR>(text.data() + i, j - i));
        // With "a" unknown, "%a%PATH%" first yields "%a", then the scan restarts at the second "%"
        // and expands PATH.
        i = j;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace Pemlib
