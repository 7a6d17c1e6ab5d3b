#include "framework/Quantum.h"

#include <cstdio>

ncwstring IndentText(DumpIndent indent) { return ncwstring(uint64_t(indent.indent), u' '); }

ncwstring DumpMember(DumpIndent indent, bool brief, const Quantum* member) {
  if (!member) return ncwstring(u"null");
  return member->Dump(indent.Nested(), brief);
}

void AppendDecimal(ncwstring& out, uint64_t v) {
  WCHAR digits[20];
  int k = 20;
  do {
    digits[--k] = static_cast<WCHAR>(u'0' + v % 10);
    v /= 10;
  } while (v);
  out.append(digits + k, static_cast<uint64_t>(20 - k));
}

void AppendAscii(ncwstring& out, SeqPtr<char> s) {
  for (uint64_t i = 0; i < s.size(); ++i) out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(s[i])));
}

ncwstring DoubleToWStr(double v) {
  // "%g" with the default precision is exactly the default stream form; the
  // C locale of this process writes "." and no grouping.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%g", v);
  ncwstring out;
  if (n > 0) AppendAscii(out, SeqPtr<char>(buf, static_cast<uint64_t>(n)));
  return out;
}
