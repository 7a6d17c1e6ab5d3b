/*
 * Checks the mapping between numeric Unix accounts and SIDs in both directions. SIDs built from a
 * kind and an id are compared byte for byte with those parsed from text, and others are read back
 * to their id. SIDs of another kind, authority or length, a null pointer and a wrong revision must
 * give no id.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/FileSecurity.h"
#include "platform/LocalMem.h"
#include "platform/Security.h"

namespace {

// The SID that the text form names, as the Windows-style parser makes it.
std::vector<BYTE> FromText(const std::u16string& text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text.c_str(), &sid)) return {};
  // The parser's block goes back through LocalFree below, so its bytes are copied out first;
  // GetLengthSid tells how many belong to the SID.
  std::vector<BYTE> v(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  LocalFree(sid);
  return v;
}

TEST(UnixAccountSid, IsTheUnixAuthorityWithKindAndId) {
  using plat::UnixAccount;
  EXPECT_EQ(FromText(u"S-1-22-1-0"), plat::UnixAccountSid(UnixAccount::User, 0));
  EXPECT_EQ(FromText(u"S-1-22-1-1000"), plat::UnixAccountSid(UnixAccount::User, 1000));
  EXPECT_EQ(FromText(u"S-1-22-2-4294967295"), plat::UnixAccountSid(UnixAccount::Group, 0xFFFFFFFFu));

  uint32_t id = 7;
  auto user = plat::UnixAccountSid(UnixAccount::User, 1234);
  EXPECT_TRUE(plat::UnixIdOfSid(user.data(), UnixAccount::User, &id));
  EXPECT_EQ(id, 1234u);
  auto group = plat::UnixAccountSid(UnixAccount::Group, 65534);
  EXPECT_TRUE(plat::UnixIdOfSid(group.data(), UnixAccount::Group, &id));
  EXPECT_EQ(id, 65534u);
}

TEST(UnixAccountSid, OtherSidsHaveNoId) {
  using plat::UnixAccount;
  // The authority in the last case is 1099511627798 = 2^40 + 22, so a check of its low byte alone
  // would take it for 22.
  struct Case {
    std::u16string text;
    UnixAccount kind;
  } cases[] = {
      {u"S-1-22-2-1000", UnixAccount::User},        // a group asked for as a user
      {u"S-1-22-1-1000", UnixAccount::Group},       // and the other way
      {u"S-1-1-0", UnixAccount::User},              // Everyone
      {u"S-1-5-32-544", UnixAccount::Group},        // Administrators
      {u"S-1-22-1", UnixAccount::User},             // no id
      {u"S-1-22-1-1000-5", UnixAccount::User},      // one sub-authority too many
      {u"S-1-1099511627798-1-1000", UnixAccount::User},  // 22 in the last byte of a wider authority
  };
  for (const auto& c : cases) {
    auto sid = FromText(c.text);
    ASSERT_FALSE(sid.empty()) << std::string(c.text.begin(), c.text.end());
    // A refused SID must leave the output untouched, so it starts at 7, which no case carries as
    // an id.
    uint32_t id = 7;
    EXPECT_FALSE(plat::UnixIdOfSid(sid.data(), c.kind, &id)) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(id, 7u);
  }
  uint32_t id = 7;
  EXPECT_FALSE(plat::UnixIdOfSid(nullptr, UnixAccount::User, &id));
  auto bad = plat::UnixAccountSid(UnixAccount::User, 1);
  bad[0] = 2;  // not revision 1
  EXPECT_FALSE(plat::UnixIdOfSid(bad.data(), UnixAccount::User, &id));
}

}  // namespace
