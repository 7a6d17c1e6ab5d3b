/*
 * Exercises the registry wrappers against a registry set up afresh for each fixture test. Template
 * argument 0 makes a wrapper record its first failure for the caller to query, while 1 makes it
 * throw a RegException. Put stores raw bytes through the plain API, which lets the read tests
 * supply values with odd sizes or unexpected types. The restart test launches WriteValues in a
 * child process, waits for it to end and only then reads the values back. Handle ownership is
 * checked with events, since SetEvent shows whether a handle is still open.
 */
#include "base/PemlibReg.h"

#include <gtest/gtest.h>

#include <string>

#include "base/TextConv.h"
#include "platform/Event.h"
#include "tests/base/RegTestUtil.h"

namespace {

std::string N(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}
std::string N(const basic_ncstring<WCHAR>& w) { return N(w.AsSeq()); }

// SetUp keeps the directory of the fresh registry so that TearDown can remove it; values therefore
// do not carry over from one test to the next.
class PemlibReg : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = regtest::UseFreshRegistry(); }
  void TearDown() override { regtest::RemoveTree(dir_); }

  // Writes raw bytes of a type into HKCU\Software\KroTest.
  void Put(const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY k;
    // A failed ASSERT returns from Put alone, not from the calling test, which then runs on
    // without the value.
    ASSERT_EQ(0, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\KroTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &k, nullptr));
    ASSERT_EQ(0, RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(k);
  }
  std::string dir_;
};

TEST_F(PemlibReg, RootNamesAndFullPaths) {
  Pemlib::CRegWrite<0> w(0, u"HKEY_LOCAL_MACHINE\\Software\\Kro", u"Level", 7u, nullptr);
  ASSERT_TRUE(w.Succeeded()) << N(w.GetFailureText());
  EXPECT_EQ(uint32_t(REG_CREATED_NEW_KEY), w.m_info);
  uint32_t v = 0;
  // The short root name and the changed letter case must still reach the value written above.
  Pemlib::CRegRead<0> r(0, u"hklm\\SOFTWARE\\kro", u"level", v);
  ASSERT_TRUE(r.Succeeded()) << N(r.GetFailureText());
  EXPECT_EQ(7u, v);
  // A root name alone leaves the subkey empty and the predefined key as parent; opening it must
  // still yield a held key.
  Pemlib::CRegOpen<1> root(SeqPtr<WCHAR>(u"HKLM"));
  EXPECT_TRUE(root.m_subKey.empty());
  EXPECT_EQ(HKEY_LOCAL_MACHINE, root.m_parent);
  root.Open(0, KEY_QUERY_VALUE, 0, INVALID_HANDLE_VALUE);  // -1: no transaction
  EXPECT_TRUE(root.m_held);
  Pemlib::CRegOpen<0> bad(SeqPtr<WCHAR>(u"HKEY_NOWHERE\\x"));
  EXPECT_EQ(nullptr, bad.m_parent);
}

TEST_F(PemlibReg, FailureTextsAndFirstFailureStays) {
  Pemlib::CRegOpen<0> o(SeqPtr<WCHAR>(u"HKCU\\Software\\Missing"));
  o.Open(0, KEY_QUERY_VALUE, 0, nullptr);
  ASSERT_TRUE(o.Failed());
  // 2 is ERROR_FILE_NOT_FOUND, which the registry also returns for a missing key or value.
  EXPECT_EQ(2u, o.GetError());
  EXPECT_EQ("RegOpenKeyExW()", N(o.GetOperation()));
  std::string text = N(o.GetFailureText());
  EXPECT_EQ(0u, text.find("RegOpenKeyExW() failed: Windows error 2: ")) << text;
  EXPECT_GT(text.size(), std::string("RegOpenKeyExW() failed: Windows error 2: ").size());
  // A later operation on the failed object changes nothing.
  datavect<unsigned char> out;
  o.QueryBytes(u"x", out, DWORD(-1), DWORD(-1));
  o.Create(0, KEY_ALL_ACCESS, nullptr, 0, nullptr);
  EXPECT_EQ(2u, o.GetError());
  EXPECT_EQ("RegOpenKeyExW()", N(o.GetOperation()));

  try {
    Pemlib::CRegRead<1> r(0, u"HKCU\\Software\\Missing", u"v", out, DWORD(-1));
    FAIL();
  } catch (const Pemlib::RegException& e) {
    EXPECT_EQ(2u, e.GetError());
    EXPECT_EQ(0u, N(e.GetDescription()).find("RegOpenKeyExW() failed: Windows error 2: "));
  }
}

// A key path or value name with U+0000 in it is refused, not cut short.
TEST_F(PemlibReg, NamesWithNulAreRefused) {
  // The value A really exists, so a name cut at its U+0000 would read 1. That v stays 0 shows
  // nothing was read.
  Put(u"A", REG_DWORD, "\1\0\0\0", 4);
  const char16_t path[] = u"HKCU\\Software\\KroTest\0\\Other";
  // Half the byte size counts the UTF-16 units, and the 1 taken off drops only the final
  // terminator; the U+0000 in the middle remains.
  Pemlib::CRegOpen<0> o(SeqPtr<WCHAR>(path, sizeof path / 2 - 1));
  o.Open(0, KEY_QUERY_VALUE, 0, nullptr);
  EXPECT_EQ(87u, o.GetError());
  EXPECT_EQ("Parameter check", N(o.GetOperation()));
  const char16_t name[] = u"A\0B";
  uint32_t v = 0;
  Pemlib::CRegRead<0> r(0, u"HKCU\\Software\\KroTest", SeqPtr<WCHAR>(name, 3), v);
  EXPECT_EQ(87u, r.GetError());
  EXPECT_EQ(0u, v);
}

TEST_F(PemlibReg, ErrorCodeTexts) {
  // Deriving from the base lets the test set any code directly, without having to provoke it from
  // a system call.
  struct W : Pemlib::CWinApiBase<0> {
    explicit W(unsigned long c) { SetFailure(c, u"Op()"); }
  };
  // Codes up to 99999 are shown in decimal; from 100000, which is 0x186A0, they appear as eight
  // hex digits.
  EXPECT_EQ("99999", N(W(99999).GetErrorCodeText()));
  EXPECT_EQ("0x000186A0", N(W(100000).GetErrorCodeText()));
  // A code without a message: the label appears as kind and code and again
  // as the description.
  std::string t = N(W(99999).GetFailureText());
  EXPECT_EQ("Op() failed: Windows error 99999: Windows error 99999.", t);
  // Code 0 counts as success even when it is passed to SetFailure.
  W ok(0);
  EXPECT_TRUE(ok.Succeeded());
  W ext(5);
  ext.SetExtendedInfo(u"more");
  std::string te = N(ext.GetFailureText());
  // The expected ending is exactly 20 characters long, hence the offset.
  EXPECT_EQ(" Extended info: more", te.substr(te.size() - 20));
}

TEST_F(PemlibReg, StringAndNumberReads) {
  const char16_t zero = 0;
  Put(u"Empty", REG_SZ, &zero, 2);
  // Three bytes hold the unit 'A' and half of another, so there is no whole terminator and the
  // read fails with 13, ERROR_INVALID_DATA. With five bytes the terminator is complete and the
  // stray last byte is ignored.
  const unsigned char odd[3] = {'A', 0, 0};
  Put(u"Odd", REG_SZ, odd, 3);
  const unsigned char oddOk[5] = {'A', 0, 0, 0, 7};
  Put(u"OddTail", REG_SZ, oddOk, 5);
  const char16_t exp[] = u"%KRO_TEST_VAR%\\x%UNKNOWN_KRO%";
  Put(u"Exp", REG_EXPAND_SZ, exp, sizeof exp);
  const unsigned char num[4] = {1, 2, 3, 4};
  Put(u"Big", REG_DWORD_BIG_ENDIAN, num, 4);
  Put(u"Little", REG_DWORD, num, 4);
  Put(u"Short", REG_DWORD, num, 3);
  Put(u"Bin", REG_BINARY, num, 4);
  setenv("KRO_TEST_VAR", "val", 1);

  const char16_t* key = u"HKCU\\Software\\KroTest";
  basic_ncstring<WCHAR> s(u"unchanged");
  Pemlib::CRegRead<0> r1(0, key, u"Empty", s, false);
  EXPECT_TRUE(r1.Succeeded());
  // The value holds only a terminator, so the read must replace the old text with an empty string.
  EXPECT_TRUE(s.empty());
  Pemlib::CRegRead<0> r2(0, key, u"Odd", s, false);
  EXPECT_EQ(13u, r2.GetError());
  Pemlib::CRegRead<0> r2b(0, key, u"OddTail", s, false);
  EXPECT_TRUE(r2b.Succeeded());
  EXPECT_EQ("A", N(s));
  Pemlib::CRegRead<0> r3(0, key, u"Exp", s, false);
  EXPECT_EQ("%KRO_TEST_VAR%\\x%UNKNOWN_KRO%", N(s));
  // The last argument turns on expansion: the variable set above becomes "val", while the unknown
  // one keeps its percent signs.
  Pemlib::CRegRead<0> r4(0, HKEY_CURRENT_USER, u"Software\\KroTest", u"Exp", s, true);
  EXPECT_EQ("val\\x%UNKNOWN_KRO%", N(s));
  Pemlib::CRegRead<0> r5(0, key, u"Bin", s, false);
  EXPECT_EQ(uint32_t(ERROR_INVALID_DATATYPE), r5.GetError());
  EXPECT_EQ("RegQueryValueExW()", N(r5.GetOperation()));

  uint32_t v = 0;
  // The same bytes 1, 2, 3, 4 give 0x01020304 when stored as big-endian and 0x04030201 as a plain
  // REG_DWORD.
  Pemlib::CRegRead<0> d1(0, key, u"Big", v);
  EXPECT_EQ(0x01020304u, v);
  Pemlib::CRegRead<0> d2(0, key, u"Little", v);
  EXPECT_EQ(0x04030201u, v);
  Pemlib::CRegRead<0> d3(0, key, u"Short", v);
  EXPECT_EQ(13u, d3.GetError());
}

TEST_F(PemlibReg, ListingAndDelete) {
  std::u16string longName(300, u'n');
  Put(longName.c_str(), REG_DWORD, "\1\0\0\0", 4);
  Put(u"b", REG_SZ, u"x", 4);
  HKEY k;
  ASSERT_EQ(0, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\KroTest\\Sub2", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               &k, nullptr));
  RegCloseKey(k);
  ASSERT_EQ(0, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\KroTest\\sub1", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               &k, nullptr));
  Pemlib::CRegOpen<1> parent(SeqPtr<WCHAR>(u"HKCU\\Software\\KroTest"));
  parent.Open(0, KEY_ALL_ACCESS, 0, nullptr);
  ncvector<Pemlib::RegItem> items;
  // 3 lists subkeys and values together, and 1 lists subkeys alone, which gives 4 and then 2
  // entries.
  Pemlib::CRegList<1> list(parent.m_key, items, 3);
  ASSERT_EQ(4u, items.size());
  // Subkeys come first, ordered without regard to case: sub1 was created after Sub2 yet precedes
  // it. The values are not sorted by name, as the long "n" name comes before "b".
  EXPECT_EQ("sub1", N(items[0].m_name));
  EXPECT_EQ(1u, items[0].m_kind);
  EXPECT_EQ("Sub2", N(items[1].m_name));
  EXPECT_EQ(std::string(300, 'n'), N(items[2].m_name));
  EXPECT_EQ(2u, items[2].m_kind);
  EXPECT_EQ(uint32_t(REG_DWORD), items[2].m_type);
  EXPECT_EQ(310u, list.m_lastNameBuffer);
  // Listing again replaces the entries.
  Pemlib::CRegList<1> again(parent.m_key, items, 1);
  EXPECT_EQ(2u, items.size());

  Pemlib::CRegDeleteValue<1> del(parent.m_key, u"b");
  try {
    Pemlib::CRegDeleteValue<1> del2(parent.m_key, u"b");
    FAIL();
  } catch (const Pemlib::RegException& e) {
    EXPECT_EQ(2u, e.GetError());
    EXPECT_EQ("RegDeleteValueW()", N(e.GetOperation()));
  }
  RegCloseKey(k);
}

// Copies of one handle close it once, when the last goes; a holder that does
// not own the handle never closes it.
TEST_F(PemlibReg, SharedHandleClosesOnce) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, ev);
  {
    Pemlib::CHandle<1> a;
    a.Take(ev, true);
    {
      Pemlib::CHandle<1> b(a);
      // The copy shares one counter with the original, so the end of the inner block lowers it
      // from 2 to 1 and leaves the event open.
      EXPECT_EQ(2, b.m_shareCount->load());
    }
    EXPECT_TRUE(SetEvent(ev));  // still open
  }
  EXPECT_FALSE(SetEvent(ev));
  HANDLE ev2 = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    Pemlib::CHandle<1> c;
    c.Take(ev2, false);
  }
  EXPECT_TRUE(SetEvent(ev2));
  CloseHandle(ev2);
}

// Values written by one process are read by another started afterwards.
TEST_F(PemlibReg, ValuesSurviveAProcessRestart) {
  pid_t pid = regtest::StartChild("PemlibRegChild.WriteValues", "write");
  ASSERT_GT(pid, 0);
  // The wait has to come before the reads, and status 0 confirms that the child got through its
  // writes.
  ASSERT_EQ(0, regtest::WaitChild(pid));
  uint32_t v = 0;
  Pemlib::CRegRead<0> d(0, u"HKCU\\Software\\KroRestart", u"Number", v);
  ASSERT_TRUE(d.Succeeded()) << N(d.GetFailureText());
  EXPECT_EQ(0xDEADBEEFu, v);
  basic_ncstring<WCHAR> s;
  Pemlib::CRegRead<0> t(0, u"HKCU\\Software\\KroRestart", u"Text", s, false);
  // U+00E9 becomes the two bytes C3 A9 in UTF-8.
  EXPECT_EQ("h\xc3\xa9llo", std::string(reinterpret_cast<const char*>(WideToNarrow(s.AsSeq()).c_str())));
  datavect<unsigned char> b;
  Pemlib::CRegRead<1> bin(0, u"HKLM\\Software\\KroRestart", u"Blob", b, REG_BINARY);
  ASSERT_EQ(256u, b.size());
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(i, b[i]);
}

// This is a plain TEST, not a fixture test, so the child neither switches to a fresh registry nor
// removes the tree that the parent reads afterwards.
TEST(PemlibRegChild, WriteValues) {
  if (!regtest::ChildRole()) GTEST_SKIP() << "runs as a child process only";
  Pemlib::CRegWrite<0> n(0, u"HKCU\\Software\\KroRestart", u"Number", 0xDEADBEEFu, nullptr);
  HKEY k;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\KroRestart", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr))
    _exit(2);
  const char16_t text[] = u"h\u00e9llo";
  // The size includes the terminator: six units, 12 bytes.
  datavect<unsigned char> tb(reinterpret_cast<const unsigned char*>(text), sizeof text);
  Pemlib::CRegWrite<1> t(k, u"Text", tb, REG_SZ);
  RegCloseKey(k);
  HKEY m;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\KroRestart", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m, nullptr))
    _exit(3);
  datavect<unsigned char> blob;
  for (unsigned i = 0; i < 256; ++i) blob.push_back(static_cast<unsigned char>(i));
  Pemlib::CRegWrite<1> b(m, u"Blob", blob, REG_BINARY);
  RegCloseKey(m);
  // Only n records its failure instead of throwing, so its result goes into the exit status. The
  // codes 2, 3 and 4 tell the parent which step failed.
  _exit(n.Succeeded() ? 0 : 4);
}

}  // namespace
