// Calendar conversions in UTC with the system's range rules.
#include "platform/SystemTime.h"

#include <gtest/gtest.h>

#include "platform/LastError.h"
#include "platform/Time.h"
#include "platform/WinError.h"

namespace {

TEST(SystemTime, RoundTripsAndRanges) {
  // Ticks are units of 100 ns since 1601, and weekdays count from Sunday as 0. In the third row
  // 951782400 seconds after 1970 is midnight on 29 February 2000, and the added 1234 ms appear as
  // second 1 and millisecond 234.
  struct Row {
    ULONGLONG ticks;
    WORD y, mo, dow, d, h, mi, s, ms;
  } rows[] = {
      {0, 1601, 1, 1, 1, 0, 0, 0, 0},
      {kFileTimeUnixEpoch, 1970, 1, 4, 1, 0, 0, 0, 0},
      {kFileTimeUnixEpoch + 951782400ULL * 10000000 + 1234 * 10000, 2000, 2, 2, 29, 0, 0, 1, 234},
      {kFileTimeUnixEpoch + 4102444799ULL * 10000000, 2099, 12, 4, 31, 23, 59, 59, 0},
      {0x7FFFFFFFFFFFFFFFULL, 30828, 9, 4, 14, 2, 48, 5, 477},
  };
  for (const Row& r : rows) {
    const FILETIME ft = U64ToFileTime(r.ticks);
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << r.ticks;
    EXPECT_EQ(st.wYear, r.y);
    EXPECT_EQ(st.wMonth, r.mo);
    EXPECT_EQ(st.wDayOfWeek, r.dow) << r.ticks;
    EXPECT_EQ(st.wDay, r.d);
    EXPECT_EQ(st.wHour, r.h);
    EXPECT_EQ(st.wMinute, r.mi);
    EXPECT_EQ(st.wSecond, r.s);
    EXPECT_EQ(st.wMilliseconds, r.ms);
    FILETIME back{};
    // The two directions have different limits: the last row converts to the year 30828, but the
    // way back stops at 30827.
    if (r.y <= 30827) {
      ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
      // SYSTEMTIME holds nothing finer than a millisecond, which is 10000 ticks, so the expected
      // value is cut to a multiple of that.
      EXPECT_EQ(FileTimeToU64(back), r.ticks / 10000 * 10000);
    } else {
      EXPECT_FALSE(SystemTimeToFileTime(&st, &back));
    }
  }
  // One more than the largest value in the table.
  const FILETIME tooBig = U64ToFileTime(0x8000000000000000ULL);
  SYSTEMTIME st{};
  SetLastError(0);
  EXPECT_FALSE(FileTimeToSystemTime(&tooBig, &st));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Each date is wrong in a single respect. 1900 is divisible by 4 but was no leap year, unlike
  // 2000, whose 29 February is accepted above.
  struct Bad {
    WORD y, mo, d, h, mi, s, ms;
  } bad[] = {{1600, 12, 31, 0, 0, 0, 0}, {30828, 1, 1, 0, 0, 0, 0}, {2001, 2, 29, 0, 0, 0, 0}, {2000, 13, 1, 0, 0, 0, 0},
             {2000, 0, 1, 0, 0, 0, 0},  {2000, 1, 0, 0, 0, 0, 0},     {2000, 1, 1, 24, 0, 0, 0}, {2000, 1, 1, 0, 60, 0, 0},
             {2000, 1, 1, 0, 0, 60, 0}, {2000, 1, 1, 0, 0, 0, 1000},  {1900, 2, 29, 0, 0, 0, 0}};
  for (const Bad& b : bad) {
    SYSTEMTIME in{b.y, b.mo, 0, b.d, b.h, b.mi, b.s, b.ms};
    FILETIME out{};
    EXPECT_FALSE(SystemTimeToFileTime(&in, &out)) << b.y << "-" << b.mo << "-" << b.d;
  }
}

}  // namespace
