// Long names of version 2 and 3 NAME entries, against a fixed clock and
// fixed time zones.
#include <cstdlib>
#include <ctime>

#include "sftp/codec/SftpAttrsCodec.h"
#include "sftp/codec/SftpLongName.h"
#include "tests/sftp/SftpTestUtil.h"

namespace {

// 2026-12-13 12:00:00 UTC as a FILETIME value.
constexpr uint64_t kNow = 134416368000000000ull;
constexpr uint64_t kLastWeek = 1796547900;    // 2026-12-06 09:05:00 UTC
constexpr uint64_t kTwoYearsBack = 1733475900;  // 2024-12-06 09:05:00 UTC
constexpr uint64_t kInTwoDays = 1797325500;   // 2026-12-15 09:05:00 UTC

class SftpLongName : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSftpDefaultPermissions(0x1F8, 0x1B0);
    SetZone("UTC0");
  }
  void TearDown() override { SetZone("UTC0"); }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  static std::string Line(const QtSftpAttrs& a, uint32_t options, const char16_t* name = u"name") {
    ncwstring out;
    QtStr file{SeqPtr<WCHAR>(name)};
    return Narrow(FormatSftpLongNameAt(file, a, out, options, kNow));
  }
};

QtSftpAttrs Dir(uint64_t mtime) {
  QtSftpAttrs a;
  a.m_validAttrFlags = kSftpAttrPermissions | kSftpAttrOwnerGroup | kSftpAttrSize | kSftpAttrModifyTime;
  a.m_type = kSftpTypeDirectory;
  a.m_permissions = 0x1ED;
  a.m_owner = Str(u"root");
  a.m_group = Str(u"wheel");
  a.m_size = 4096;
  a.m_modifyTime = mtime;
  return a;
}

TEST_F(SftpLongName, Columns) {
  QtSftpAttrs bare;
  EXPECT_EQ(Line(bare, 0, u"a"), "-rw-rw----   1 no-user  no-group                       a");
  EXPECT_EQ(Line(bare, 0, u"a").size(), 56u);
  EXPECT_EQ(Line(bare, kSftpLongNameZeroSize, u"a"), "-rw-rw----   1 no-user  no-group        0              a");

  struct Case {
    const char* name;
    uint64_t mtime;
    const char* line;
  };
  const Case cases[] = {
      {"last week", kLastWeek, "drwxr-xr-x   1     root    wheel     4096 Dec  6 09:05 name"},
      {"two years back", kTwoYearsBack, "drwxr-xr-x   1     root    wheel     4096 Dec  6  2024 name"},
      {"two days ahead", kInTwoDays, "drwxr-xr-x   1     root    wheel     4096 Dec 15  2026 name"},
      {"negative", static_cast<uint64_t>(-5), "drwxr-xr-x   1     root    wheel     4096              name"},
  };
  for (const Case& c : cases) EXPECT_EQ(Line(Dir(c.mtime), 0), c.line) << c.name;

  // Owner and group names of 16 and of 17 characters, and the widest size.
  QtSftpAttrs named = Dir(static_cast<uint64_t>(-5));
  named.m_owner = Str(u"sixteen-chars-ow");
  named.m_group = Str(u"seventeen-chars-g");
  named.m_size = ~uint64_t(0);
  EXPECT_EQ(Line(named, 0),
            "drwxr-xr-x   1 sixteen-chars-ow seventeen-chars-g 18446744073709551615              name");
  named.m_group = Str(u"sixteen-chars-gr");
  EXPECT_EQ(Line(named, 0),
            "drwxr-xr-x   1 sixteen-chars-ow sixteen-chars-gr 18446744073709551615              name");

  // Numeric ids, a link count, long texts shift the columns.
  QtSftpAttrs ids;
  ids.m_validAttrFlags = kSftpAttrUidGid | kSftpAttrLinkCount | kSftpAttrPermissions;
  ids.m_type = kSftpTypeSymlink;
  ids.m_permissions = 0x1FF;
  ids.m_uid = 1000;
  ids.m_gid = 123456789;
  ids.m_linkCount = 12345;
  EXPECT_EQ(Line(ids, 0), "lrwxrwxrwx 12345     1000 123456789                       name");

  // The widest numbers every column can hold.
  QtSftpAttrs widest;
  widest.m_validAttrFlags = kSftpAttrUidGid | kSftpAttrLinkCount | kSftpAttrPermissions | kSftpAttrSize;
  widest.m_permissions = 0xFFF;
  widest.m_uid = widest.m_gid = widest.m_linkCount = 0xFFFFFFFFu;
  widest.m_size = ~uint64_t(0);
  EXPECT_EQ(Line(widest, 0),
            "-rwsrwsrwt 4294967295 4294967295 4294967295 18446744073709551615              name");
}

TEST_F(SftpLongName, SpecialPermissionBits) {
  QtSftpAttrs a;
  a.m_validAttrFlags = kSftpAttrPermissions;
  a.m_type = kSftpTypeRegular;
  a.m_permissions = 0xFFF;
  EXPECT_EQ(Line(a, 0).substr(0, 10), "-rwsrwsrwt");
  a.m_permissions = 0xE00;
  EXPECT_EQ(Line(a, 0).substr(0, 10), "---S--S--T");
}

TEST_F(SftpLongName, DatesWithOptions) {
  // A record without a modification time gets the epoch with option 0x4.
  QtSftpAttrs none;
  EXPECT_EQ(Line(none, kSftpLongNameAlwaysDate).substr(42, 12), "Jan  1  1970");
  // Local time with the zone offset; a date that is not recent gets blanks
  // in the zone column.
  SetZone("XYZ-2");
  const uint32_t local = kSftpLongNameLocalTime | kSftpLongNameZoneOffset;
  EXPECT_EQ(Line(Dir(kLastWeek), local), "drwxr-xr-x   1     root    wheel     4096 Dec  6 11:05 +0200 name");
  EXPECT_EQ(Line(Dir(kTwoYearsBack), local), "drwxr-xr-x   1     root    wheel     4096 Dec  6  2024       name");
  EXPECT_EQ(Line(Dir(kLastWeek), kSftpLongNameLocalTime), "drwxr-xr-x   1     root    wheel     4096 Dec  6 11:05 name");
}

TEST_F(SftpLongName, SameSecondAfterZoneChange) {
  // Entries of one listing often share a second; a new time zone still
  // shows in the next line of that second.
  const uint32_t local = kSftpLongNameLocalTime | kSftpLongNameZoneOffset;
  const struct {
    const char* zone;
    const char* date;
  } zones[] = {{"UTC0", "Dec  6 09:05 +0000"}, {"XYZ-2", "Dec  6 11:05 +0200"}, {"ABC+3", "Dec  6 06:05 -0300"},
               {"UTC0", "Dec  6 09:05 +0000"}};
  for (const auto& z : zones) {
    SetZone(z.zone);
    for (int twice = 0; twice < 2; ++twice)
      EXPECT_EQ(Line(Dir(kLastWeek), local).substr(42, 18), z.date) << z.zone;
  }
}

}  // namespace
