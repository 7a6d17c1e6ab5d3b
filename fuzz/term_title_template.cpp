// Title template expansion under arbitrary variables and templates: it
// always ends (variables that refer to themselves or to each other
// included), a result holds no more than the nested rounds can make, and
// without variables and built-in names a template comes back unchanged.
// Input: a byte giving the number of variables (up to 4), then per variable
// a name and a value, then the template; texts are bytes mapped onto a
// small alphabet rich in "%", ":", "=", "~" and the variables' letters.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "ssh/client/managers/term/TitleTemplate.h"

namespace {

std::u16string Text(FuzzInput& in, size_t max) {
  static const char16_t kAlphabet[] = u"%%%::=~,-+*01239abcABCdtimeUPLOWR xy\u00e9\u0130";
  const size_t n = in.Byte() % (max + 1);
  std::u16string s;
  for (size_t i = 0; i < n && !in.Empty(); ++i) s.push_back(kAlphabet[in.Byte() % (sizeof(kAlphabet) / 2 - 1)]);
  return s;
}

void FixedClock(LPSYSTEMTIME t) {
  *t = SYSTEMTIME{2024, 4, 5, 12, 9, 5, 7, 423};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  TitleVariableMap map;
  const int count = in.Byte() % 5;
  size_t longest = 0;
  for (int i = 0; i < count; ++i) {
    const std::u16string name = Text(in, 4);
    const std::u16string value = Text(in, 8);
    SetTitleVariable(map, name, value);
    if (value.size() > longest) longest = value.size();
  }
  const std::u16string tmpl = Text(in, 64);
  const std::u16string out = ExpandTitleTemplate(map, tmpl, &FixedClock);

  // Each reference yields at most its value after the nested rounds: a
  // value of length L grows at most L-fold per round, one round per
  // variable; "date" and "time" give 11 characters; a substitution can at
  // most multiply by the length of its replacement (bounded by the
  // template).
  size_t perReference = 11;
  size_t nested = longest ? longest : 1;
  for (int i = 0; i < count; ++i) nested *= (longest ? longest : 1);
  if (nested > perReference) perReference = nested;
  KRO_FUZZ_CHECK(out.size() <= (tmpl.size() + 1) * (perReference + 1) * (tmpl.size() + 1));

  if (map.empty()) {
    bool builtIn = false;
    std::u16string lower = tmpl;
    for (char16_t& c : lower)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    builtIn = lower.find(u"date") != std::u16string::npos || lower.find(u"time") != std::u16string::npos;
    if (!builtIn) KRO_FUZZ_CHECK(out == tmpl);
  }
  return 0;
}
