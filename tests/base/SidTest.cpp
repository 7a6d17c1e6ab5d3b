/*
 * Tests the text form, construction, ordering and account lookup of SIDs, then the ACLs, security
 * descriptors and privileges that go with them. Make builds a SID from authority bytes and
 * sub-authorities, while N and U convert between wide and narrow text so that expected values can
 * be plain strings. The round-trip lookups take their names from the accounts the test process
 * runs under, so the expected SIDs are computed from its uid and gid. Failures are checked through
 * the stored error text and GetLastError, or through the exception thrown.
 */
#include "base/Sid.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "base/LocalAcl.h"
#include "base/ProcessPrivilege.h"
#include "base/WException.h"

namespace {

// Each unit is cut to one byte, so the result is right for ASCII text only.
std::string N(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}
std::string N(const basic_ncstring<WCHAR>& w) { return N(w.AsSeq()); }
// Widens byte by byte without decoding UTF-8, so account names passed through it must be ASCII.
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The authority may have at most six bytes, the size of Value. A shorter list fills it from the
// front and leaves the rest zero.
Sid Make(std::initializer_list<BYTE> auth, std::initializer_list<uint32_t> subs) {
  SID_IDENTIFIER_AUTHORITY a{};
  std::copy(auth.begin(), auth.end(), a.Value);
  std::vector<uint32_t> v(subs);
  Sid s;
  s.Set(a, static_cast<uint32_t>(v.size()), v.data());
  return s;
}

TEST(Sid, TextForms) {
  EXPECT_EQ("S-1-5-32-544", N(Sid::Administrators().ToStr()));
  EXPECT_EQ("S-1-5-18", N(Sid::LocalSystem().ToStr()));
  EXPECT_EQ("S-1-5-11", N(Sid::AuthenticatedUsers().ToStr()));
  // An authority that needs more than 32 bits is written as 0x and twelve hexadecimal digits.
  EXPECT_EQ("S-1-0x010203040506-7", N(Make({1, 2, 3, 4, 5, 6}, {7}).ToStr()));
  // 0xFFFFFFFF is the largest 32-bit authority and is still written in decimal.
  EXPECT_EQ("S-1-4294967295-1", N(Make({0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {1}).ToStr()));
  EXPECT_EQ("S-1-22-1-4294967295", N(Make({0, 0, 0, 0, 0, 22}, {1, 0xFFFFFFFFu}).ToStr()));
  Sid rev2 = Make({0, 0, 0, 0, 0, 5}, {18});
  rev2.m_sid[0] = 2;  // IsValidSid accepts revision 1 only
  EXPECT_EQ("<invalid>", N(rev2.ToStr()));
  EXPECT_EQ("<invalid>", N(Sid::ToStr(nullptr)));
}

TEST(Sid, SetChecksCountAndValidity) {
  for (uint32_t count : {0u, 9u}) {
    try {
      // Nine elements, so that the array really holds as many values as the larger refused count
      // claims.
      uint32_t subs[9] = {};
      Sid s;
      s.Set(SID_IDENTIFIER_AUTHORITY{{0, 0, 0, 0, 0, 5}}, count, subs);
      FAIL();
    } catch (const WStrException& e) {
      EXPECT_EQ("Sid::Set() - invalid subauthority count (" + std::to_string(count) + ")", N(e.GetDescription()));
    }
  }
  // The first byte is the revision, and 7 is not the accepted 1. Twelve bytes are the size of a
  // SID with one sub-authority: 8 + 4.
  unsigned char bad[12] = {7, 1};
  Sid s;
  EXPECT_THROW(s.Set(bad), WLitException);
  s.Set(Sid::Administrators().Ptr());
  EXPECT_EQ("S-1-5-32-544", N(s.ToStr()));
  Sid copy(s);
  EXPECT_EQ(0, Sid::Compare(copy.Ptr(), s.Ptr()));
  // Null is no error for Set: it empties the object, whereas an invalid SID throws.
  s.Set(nullptr);
  EXPECT_TRUE(s.Empty());
}

TEST(Sid, Ordering) {
  Sid a = Make({0, 0, 0, 0, 0, 5}, {32, 544});
  Sid b = Make({0, 0, 0, 0, 0, 5}, {32, 545});
  Sid c = Make({0, 0, 0, 0, 0, 5}, {32});
  Sid d = Make({0, 0, 0, 0, 0, 22}, {1});
  Sid e = Make({0, 0, 0, 0, 0, 5}, {0x80000000u});
  EXPECT_LT(Sid::Compare(a.Ptr(), b.Ptr()), 0);
  EXPECT_GT(Sid::Compare(b.Ptr(), a.Ptr()), 0);
  // The count decides only because c is a prefix of a: {32} against {32, 544}.
  EXPECT_LT(Sid::Compare(c.Ptr(), a.Ptr()), 0);  // fewer sub-authorities first
  EXPECT_LT(Sid::Compare(a.Ptr(), d.Ptr()), 0);  // authority decides first
  // e has one sub-authority against two in a and still comes later, because the values in shared
  // positions are compared before the counts. Read as signed, 0x80000000 would be negative and
  // sort before 32.
  EXPECT_GT(Sid::Compare(e.Ptr(), a.Ptr()), 0);  // unsigned comparison
  unsigned char bad[12] = {7, 1};
  // Null comes before an invalid SID, and an invalid SID before a valid one, so SIDs of all three
  // kinds have a defined order.
  EXPECT_LT(Sid::Compare(nullptr, bad), 0);
  EXPECT_LT(Sid::Compare(bad, a.Ptr()), 0);
  EXPECT_EQ(0, Sid::Compare(bad, bad));
  EXPECT_EQ(0, Sid::Compare(nullptr, nullptr));
}

// Names and SIDs of real accounts of this machine round-trip.
TEST(Sid, AccountLookupsRoundTrip) {
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(nullptr, pw);
  std::string user = pw->pw_name;
  LookedUpSid ls;
  // The name is wrapped in a space, an ideographic space and a tab, which Lookup has to strip
  // before it searches.
  std::u16string name = u" \u3000" + U(user) + u"\t";
  ASSERT_TRUE(ls.Lookup(SeqPtr<WCHAR>(name.data(), name.size()), SeqPtr<WCHAR>())) << N(ls.m_errorText);
  // Users are mapped to S-1-22-1-uid and groups to S-1-22-2-gid, so uid 1000 gives S-1-22-1-1000.
  EXPECT_EQ("S-1-22-1-" + std::to_string(getuid()), N(ls.m_sid.ToStr()));
  EXPECT_EQ(uint32_t(SidTypeUser), ls.m_use);
  EXPECT_TRUE(ls.m_errorText.empty());

  LookedUpName ln;
  ASSERT_TRUE(ln.Lookup(ls.m_sid.Ptr(), SeqPtr<WCHAR>())) << N(ln.m_errorText);
  EXPECT_EQ(user, N(ln.m_name));

  group* gr = getgrgid(getgid());
  ASSERT_NE(nullptr, gr);
  std::u16string gname = U(gr->gr_name);
  LookedUpSid lg;
  ASSERT_TRUE(lg.Lookup(SeqPtr<WCHAR>(gname.data(), gname.size()), SeqPtr<WCHAR>()));
  // A user and a group of the same name resolve to the user first.
  if (!getpwnam(gr->gr_name)) {
    EXPECT_EQ("S-1-22-2-" + std::to_string(getgid()), N(lg.m_sid.ToStr()));
    EXPECT_EQ(uint32_t(SidTypeGroup), lg.m_use);
  }

  LookedUpName sys;
  Sid system = Sid::LocalSystem();
  ASSERT_TRUE(sys.Lookup(system.Ptr(), SeqPtr<WCHAR>()));
  EXPECT_EQ("SYSTEM", N(sys.m_name));
  EXPECT_EQ(uint32_t(SidTypeWellKnownGroup), sys.m_use);
}

TEST(Sid, LookupFailures) {
  LookedUpSid ls;
  // Wide blanks such as the no-break space count as blank as well, so nothing is left of this
  // name.
  std::u16string blanks = u" \u3000\u00A0\u2005\t";
  EXPECT_FALSE(ls.Lookup(SeqPtr<WCHAR>(blanks.data(), blanks.size()), SeqPtr<WCHAR>()));
  EXPECT_EQ("LookedUpSid::Lookup: Account name is empty.", N(ls.m_errorText));
  EXPECT_EQ(DWORD(ERROR_BAD_ARGUMENTS), GetLastError());
  std::u16string withNul = u"ro";
  // The null is appended by hand because a string built from a literal would end at it.
  withNul.push_back(0);
  withNul += u"ot";
  EXPECT_FALSE(ls.Lookup(SeqPtr<WCHAR>(withNul.data(), withNul.size()), SeqPtr<WCHAR>()));
  EXPECT_EQ("LookedUpSid::Lookup: Account name contains one or more null characters.", N(ls.m_errorText));
  std::u16string missing = u"no-such-account-kro-xyz";
  EXPECT_FALSE(ls.Lookup(SeqPtr<WCHAR>(missing.data(), missing.size()), SeqPtr<WCHAR>()));
  // Only the start of the message is fixed here; the text after the prefix is not compared.
  EXPECT_EQ(0u, N(ls.m_errorText).find("LookedUpSid::Lookup: First LookupAccountName failed: ")) << N(ls.m_errorText);
  EXPECT_EQ(DWORD(ERROR_NONE_MAPPED), GetLastError());

  LookedUpName ln;
  EXPECT_FALSE(ln.Lookup(nullptr, SeqPtr<WCHAR>()));
  EXPECT_EQ("LookedUpName::Lookup: The SID is null.", N(ln.m_errorText));
  // The uid 0xFFFFFFF0 is 4294967280, which no account is expected to have. The SID itself is well
  // formed, so it is the mapping that fails.
  Sid unknownUid = Make({0, 0, 0, 0, 0, 22}, {1, 0xFFFFFFF0u});
  EXPECT_FALSE(ln.Lookup(unknownUid.Ptr(), SeqPtr<WCHAR>()));
  EXPECT_EQ(DWORD(ERROR_NONE_MAPPED), GetLastError());
}

// The ACL bytes are the Windows layout: header, then per ACE type, flags,
// size, mask and the SID.
TEST(LocalAcl, BuildsWindowsLayoutAndCapsGrowth) {
  LocalAcl acl;
  Sid admins = Sid::Administrators();
  Sid system = Sid::LocalSystem();
  acl.AddAllowed(0x3, 0x1F01FF, admins.Ptr());
  acl.AddDenied(0, 0x10000, system.Ptr());
  acl.AddAudit(0, 0x2, system.Ptr(), true, false);
  const BYTE* p = reinterpret_cast<const BYTE*>(acl.Get());
  EXPECT_EQ(ACL_REVISION, p[0]);
  // The entry count is a little-endian 16-bit field at offset 4 of the header.
  EXPECT_EQ(3, p[4] | p[5] << 8);
  ACL_SIZE_INFORMATION si;
  ASSERT_TRUE(GetAclInformation(acl.Get(), &si, sizeof si, AclSizeInformation));
  // The header takes 8 bytes. Each entry has 8 bytes of type, flags, size and mask, then the SID:
  // 16 bytes with two sub-authorities, 12 with one. The sum is 8 + 24 + 20 + 20 = 72, and the
  // entries start at offsets 8, 32 and 52, which the checks below use.
  EXPECT_EQ(8u + (8 + 16) + (8 + 12) + (8 + 12), si.AclBytesInUse);
  EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, p[8]);
  EXPECT_EQ(3, p[9]);
  EXPECT_EQ(24, p[10] | p[11] << 8);
  EXPECT_EQ(0x1F01FFu, uint32_t(p[12] | p[13] << 8 | p[14] << 16 | p[15] << 24));
  EXPECT_EQ(0, memcmp(p + 16, admins.Ptr(), 16));
  EXPECT_EQ(ACCESS_DENIED_ACE_TYPE, p[32]);
  EXPECT_EQ(SYSTEM_AUDIT_ACE_TYPE, p[52]);
  // Only success was asked for in AddAudit (true, false), so this flag stands alone.
  EXPECT_EQ(SUCCESSFUL_ACCESS_ACE_FLAG, p[53]);

  // 3000 entries of 24 bytes exceed what an ACL can hold (64 KiB): growth
  // stops at the cap with an error, never beyond it.
  LocalAcl big;
  bool capped = false;
  for (int i = 0; i < 3000 && !capped; ++i) {
    try {
      big.AddAllowed(0, 1, admins.Ptr());
    } catch (const WinApiError&) {
      capped = true;
    }
    // This also runs after the add that failed, so a refused entry must leave behind an ACL that
    // can still be read. The limit is 0xFFFF because the ACL stores its size in 16 bits.
    ACL_SIZE_INFORMATION s2;
    ASSERT_TRUE(GetAclInformation(big.Get(), &s2, sizeof s2, AclSizeInformation));
    ASSERT_LE(s2.AclBytesInUse + s2.AclBytesFree, 0xFFFFu);
  }
  EXPECT_TRUE(capped) << "3000 entries fitted";
}

TEST(LocalSecDescr, Layout) {
  LocalSecDescr sd;
  sd.Init();
  Sid owner = Sid::LocalSystem();
  LocalAcl acl;
  acl.Init(8);
  sd.SetOwner(owner.Ptr(), false);
  sd.SetDacl(true, acl.Get(), false);
  sd.SetControl(SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  const SECURITY_DESCRIPTOR* d = static_cast<const SECURITY_DESCRIPTOR*>(sd.Get());
  EXPECT_EQ(1, d->Revision);
  EXPECT_EQ(SE_DACL_PRESENT | SE_DACL_PROTECTED, d->Control);
  // The descriptor keeps the pointers it was given and does not copy what they point to, so the
  // owner SID and the ACL must live as long as it is used.
  EXPECT_EQ(owner.Ptr(), d->Owner);
  EXPECT_EQ(acl.Get(), d->Dacl);
  try {
    // SetSecurityDescriptorControl accepts only the inheritance and protection bits, so this one
    // is refused and the refusal arrives as an exception naming the call.
    sd.SetControl(SE_OWNER_DEFAULTED, SE_OWNER_DEFAULTED);
    FAIL();
  } catch (const WinApiError& e) {
    EXPECT_EQ("SetSecurityDescriptorControl()", N(e.GetOperation()));
  }
  SECURITY_ATTRIBUTES sa;
  MakeSecurityAttributes(sa, sd.Get(), true);
  // On a 64-bit platform: 4 bytes of length, 4 of padding, an 8-byte pointer, a 4-byte BOOL and 4
  // of padding.
  EXPECT_EQ(24u, sa.nLength);
  EXPECT_EQ(sd.Get(), sa.lpSecurityDescriptor);
  EXPECT_EQ(TRUE, sa.bInheritHandle);
}

// No privilege is ever granted here.
TEST(ProcessPrivilege, NeverGranted) {
  ProcessPrivilege p(u"SeBackupPrivilege");
  // With true, Use reports the failure by its return value; with false, as below, the same failure
  // is thrown.
  EXPECT_FALSE(p.Use(true));
  EXPECT_EQ(DWORD(ERROR_PRIVILEGE_NOT_HELD), GetLastError());
  EXPECT_EQ(ProcessPrivilege::Unavailable, p.GetState());
  try {
    p.Use(false);
    FAIL();
  } catch (const WinApiError& e) {
    EXPECT_EQ("AdjustTokenPrivileges()", N(e.GetOperation()));
    EXPECT_EQ(uint64_t(ERROR_PRIVILEGE_NOT_HELD), e.GetCode());
  }
  ProcessPrivilege bogus(u"SeNoSuchPrivilege");
  EXPECT_FALSE(bogus.Use(true));
  // An unknown name already fails when it is looked up, so the recorded operation differs from the
  // one for a known privilege.
  EXPECT_EQ("LookupPrivilegeValue()", N(bogus.GetErrorOperation()));
  PrivilegeUse use(ProcessPrivilege::Debug);
  EXPECT_FALSE(use.Use(true));
  EXPECT_FALSE(use.Use(false));  // the remembered answer; no second attempt
  // Free throws for a privilege that was not obtained.
  EXPECT_THROW(p.Free(), std::exception);
}

}  // namespace
