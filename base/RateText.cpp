/*
 * Builds log texts by appending to a wide string, with digits first printed as ASCII and then
 * widened. FormatRate relies on FormatGroupedNumber for its integer part and uses that text's
 * length to choose the decimals. The clock function stands apart and works on integer time units
 * only.
 */
#include "base/RateText.h"

#include <time.h>

#include <cstdio>

#include "base/TextConv.h"
#include "platform/Time.h"

namespace {

// Going through unsigned char keeps bytes from 0x80 up from being sign-extended.
void AppendAscii(basic_ncstring<WCHAR>& out, const char* s) {
  while (*s) out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*s++)));
}

// The locale's number separators (the fallbacks; see the header).
const char16_t kGrouping[] = u"3;0";
const char16_t kDecimal[] = u".";
const char16_t kThousand[] = u",";

// The leading digit is the group size, so "3;0" gives 3. 32 is a marker for the "3;2;0" pattern,
// and 0 means no separators.
unsigned GroupSize() {
  SeqPtr<WCHAR> g(kGrouping);
  if (g.size() == 5 && CompareSeq(g, SeqPtr<WCHAR>(u"3;2;0"), 0) == 0) return 32;
  if (g.empty()) return 0;
  return (g[0] >= '0' && g[0] <= '9') ? unsigned(g[0] - '0') : 0;
}

}  // namespace

namespace {

// Names of the set bits in ascending order, comma-separated, then the bits
// without a name as one hexadecimal number.
template <class Names>
basic_ncstring<WCHAR> JoinFlagNames(uint32_t value, Names names) {
  basic_ncstring<WCHAR> out;
  // The 64-bit counter can step past 0x80000000 without wrapping to 0. Named bits are cleared from
  // value, so what is left is the unnamed rest: 5 with only bit 1 named "A" gives "A,0x4".
  for (uint64_t bit = 1; bit <= 0x80000000u && bit <= value; bit <<= 1) {
    if (!(value & bit)) continue;
    const auto name = names(static_cast<uint32_t>(bit));
    if (name.empty()) continue;
    if (!out.empty()) out.push_back(',');
    out.append(name);
    value &= ~static_cast<uint32_t>(bit);
  }
  if (value) {
    if (!out.empty()) out.push_back(',');
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", value);
    AppendAscii(out, buf);
  }
  return out;
}

}  // namespace

basic_ncstring<WCHAR> FlagsToText(uint32_t value, basic_ncstring<WCHAR> (*names)(uint32_t)) {
  return JoinFlagNames(value, [names](uint32_t bit) {
    basic_ncstring<WCHAR> name = names(bit);
    return name;
  });
}

basic_ncstring<WCHAR> FlagsToText(uint32_t value, SeqPtr<WCHAR> (*names)(uint32_t)) {
  return JoinFlagNames(value, names);
}

basic_ncstring<WCHAR> FormatGroupedNumber(uint64_t n) {
  char digits[24];
  int len = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
  unsigned group = GroupSize();
  basic_ncstring<WCHAR> out;
  for (int i = 0; i < len; ++i) {
    int left = len - i;  // digits from here to the end
    if (i > 0 && group) {
      bool sep;
      // 1234567 becomes "12,34,567" here, with separators where 5 and 3 digits are left; groups of
      // three give "1,234,567".
      if (group == 32)  // Indian grouping: 3 at the end, then 2
        sep = left == 3 || (left > 3 && (left - 3) % 2 == 0);
      else
        sep = left % static_cast<int>(group) == 0;
      if (sep) out.append(SeqPtr<WCHAR>(kThousand));
    }
    out.push_back(static_cast<WCHAR>(digits[i]));
  }
  return out;
}

basic_ncstring<WCHAR> FormatRate(uint64_t a) {
  static const char* const units[] = {"B/s", "kB/s", "MB/s", "GB/s", "TB/s", "PB/s", "EB/s", "ZB/s", "YB/s"};
  uint64_t divisor = 1, c = a;
  unsigned index = 0;
  // Switching at 1100 keeps 1099 as "1,099 B/s", while 1100 becomes "1.10 kB/s". The largest
  // 64-bit value stops at 18 EB/s, so neither the divisor nor the index runs over.
  while (c >= 1100 && index < 9) {
    divisor *= 1000;
    ++index;
    c = a / divisor;
  }
  uint64_t fraction = divisor == 1 ? 0 : (a / (divisor / 1000)) % 1000;
  basic_ncstring<WCHAR> out = FormatGroupedNumber(c);
  if (fraction && (out.size() == 1 || out.size() == 2)) {
    char buf[8];
    // Decimals are cut, not rounded: 1239999 gives fraction 239 and "1.23 MB/s". If the kept
    // digits are zero the point is dropped too, so 5005000 gives "5 MB/s".
    uint64_t dec = out.size() == 1 ? fraction / 10 : fraction / 100;
    if (dec) {
      std::snprintf(buf, sizeof buf, out.size() == 1 ? "%02llu" : "%01llu", static_cast<unsigned long long>(dec));
      out.append(SeqPtr<WCHAR>(kDecimal));
      AppendAscii(out, buf);
    }
  }
  out.push_back(' ');
  AppendAscii(out, units[index]);
  return out;
}

basic_ncstring<WCHAR> FormatPercent(double x) {
  // Counts tenths of a percent, rounded half up: 0.1234 gives 123 and so "12.3%".
  uint64_t p = static_cast<uint64_t>(x * 1000 + 0.5);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%llu.%llu%%", static_cast<unsigned long long>(p / 10),
                static_cast<unsigned long long>(p % 10));
  basic_ncstring<WCHAR> out;
  AppendAscii(out, buf);
  return out;
}

basic_ncstring<WCHAR> AtSeqToWncString(At::Seq s) {
  basic_ncstring<WCHAR> out;
  if (!Utf8ToUtf16(SeqPtr<char>(reinterpret_cast<const char*>(s.p), s.n), out))
    out = SeqPtr<WCHAR>(u"[AtSeqToWncString: could not convert At::Seq to Unicode]");
  return out;
}

int64_t GetLocalOrUtcTime(int mode) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t t = FileTimeToU64(ft);
  if (mode != 1) {
    // Local time: UTC moved by the zone's offset at this moment.
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // The offset is in seconds and t in 100 ns units. A negative offset still subtracts correctly
    // through unsigned wraparound.
    t += static_cast<int64_t>(local.tm_gmtoff) * 10000000;
  }
  // Rounds to the nearest microsecond, then moves the epoch from 1601 to year 1.
  uint64_t us = t / 10 + (t % 10 >= 5 ? 1 : 0);
  return static_cast<int64_t>(us + 50491123200000000ull);
}
