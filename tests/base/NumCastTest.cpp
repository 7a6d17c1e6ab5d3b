/*
 * Checks a range-checked number conversion by which check fails, not merely by whether one does.
 * Every case is a callable that runs one cast; a helper runs it, catches the failure exception and
 * cuts the condition out of its report, and the test compares that text with the expected one.
 * Casts meant to succeed expect an empty text, and they compare the converted value inside the
 * callable.
 */
#include "base/NumCast.h"

#include "base/WException.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

// The condition text of the failed check, or "" when the cast passed.
std::string FailedCondition(const std::function<void()>& cast) {
  try {
    cast();
    return "";
  } catch (const StrEnsureFailed& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("function 'NumCast', line "), std::string::npos) << text;
    // The condition stands between ":\n" and the next line break, or the end of the text. With
    // start 40 and end 52 the length is 52 - 40 - 2 = 10, which fits "value >= 0".
    const size_t start = text.find(":\n");
    const size_t end = text.find('\n', start + 2);
    return text.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
  }
}

TEST(NumCast, ChecksByKindOfConversion) {
  // The expected texts must match the conditions in the report character for character, so
  // rewording a check means changing them here too. A negative value bound for an unsigned type
  // must fail the first one, not a maximum.
  const std::string kNonNegative = "value >= 0";
  const std::string kMax = "value <= std::numeric_limits<OutType>::max()";
  const std::string kSignedMax = "value <= (InType) std::numeric_limits<OutType>::max()";
  const std::string kMin = "value >= std::numeric_limits<OutType>::min()";
  struct Case {
    const char* what;
    std::function<void()> cast;
    std::string failure;
  } cases[] = {
      {"int -1 to unsigned char", [] { NumCast<unsigned char>(-1); }, kNonNegative},
      {"int 256 to unsigned char", [] { NumCast<unsigned char>(256); }, kMax},
      {"int 255 to unsigned char", [] { EXPECT_EQ(NumCast<unsigned char>(255), 255); }, ""},
      {"int64 0xFFFFFFFF to uint32", [] { EXPECT_EQ(NumCast<uint32_t>(int64_t{0xFFFFFFFF}), 0xFFFFFFFFu); }, ""},
      {"int64 0x100000000 to uint32", [] { NumCast<uint32_t>(int64_t{0x100000000}); }, kMax},
      {"int64 -1 to uint32", [] { NumCast<uint32_t>(int64_t{-1}); }, kNonNegative},
      {"int -5 to unsigned", [] { NumCast<unsigned>(-5); }, kNonNegative},
      {"int -1 to uint64", [] { NumCast<uint64_t>(-1); }, kNonNegative},
      {"int max to uint64", [] { EXPECT_EQ(NumCast<uint64_t>(INT32_MAX), 0x7FFFFFFFu); }, ""},
      {"uint64 0x80000000 to int", [] { NumCast<int>(uint64_t{0x80000000}); }, kSignedMax},
      {"uint64 0x7FFFFFFF to int", [] { EXPECT_EQ(NumCast<int>(uint64_t{0x7FFFFFFF}), INT32_MAX); }, ""},
      {"uint32 max to int64", [] { EXPECT_EQ(NumCast<int64_t>(UINT32_MAX), 0xFFFFFFFFll); }, ""},
      {"uint64 max to int64", [] { NumCast<int64_t>(UINT64_MAX); }, kSignedMax},
      {"uint64 0x100000000 to uint32", [] { NumCast<uint32_t>(uint64_t{0x100000000}); }, kMax},
      {"uint32 65536 to uint16", [] { NumCast<uint16_t>(65536u); }, kMax},
      {"uint32 65535 to uint16", [] { EXPECT_EQ(NumCast<uint16_t>(65535u), 65535); }, ""},
      {"uint32 to uint64", [] { EXPECT_EQ(NumCast<uint64_t>(UINT32_MAX), 0xFFFFFFFFull); }, ""},
      {"int64 below int32", [] { NumCast<int32_t>(int64_t{INT32_MIN} - 1); }, kMin},
      {"int64 above int32", [] { NumCast<int32_t>(int64_t{INT32_MAX} + 1); }, kMax},
      {"int64 -7 to int32", [] { EXPECT_EQ(NumCast<int32_t>(int64_t{-7}), -7); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FailedCondition(c.cast), c.failure) << c.what;
}

}  // namespace
