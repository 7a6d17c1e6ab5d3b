/*
 * Exercises vectors with fixed and growing storage, the conversion of codes and UTF-16 to text,
 * exception texts, and the ensure checks. Checks that throw are caught in the test itself. Those
 * that may end the process, and the key holder's report, run in a forked child, and the parent
 * judges the exit status or the output piped from stderr. The expected ensure texts spell out
 * function, line and condition, so they must agree with what each check site passes on.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/AtEnsure.h"
#include "base/AtSymCrypt.h"
#include "base/AtException.h"
#include "base/AtVec.h"

namespace {

TEST(AtVec, FixedStorageNeverMovesAndRefusesTheByteBeyond) {
  At::Enc e(32);
  unsigned char b = 0x5A;
  e.Add(&b, 1);
  // The address is taken once the first byte is in; the 31 further bytes must fill the block
  // without moving it.
  unsigned char* first = e.Ptr();
  EXPECT_EQ(32u, e.Cap());
  for (int i = 1; i < 32; ++i) {
    e.Add(&b, 1);
    ASSERT_EQ(first, e.Ptr());
  }
  EXPECT_EQ(32u, e.Len());
  EXPECT_THROW(e.Add(&b, 1), At::OutOfFixedStorage);
  // The refused byte must leave the length as it was.
  EXPECT_EQ(32u, e.Len());
  EXPECT_STREQ("Fixed storage exceeded", At::OutOfFixedStorage().what());
  // A request beyond the fixed size before any storage exists fails as well.
  At::Enc small(4);
  EXPECT_THROW(small.Add("12345", 5), At::OutOfFixedStorage);
}

// A fixed size below the heap vectors' first growth step: the first byte
// must not ask for that step.
TEST(AtVec, SmallFixedStorageTakesItsBytes) {
  At::Enc e(8);
  e.Add("x", 1);
  EXPECT_EQ(8u, e.Cap());
  e.Add("1234567", 7);
  EXPECT_EQ(0, std::memcmp(e.Ptr(), "x1234567", 8));
  EXPECT_THROW(e.Add("y", 1), At::OutOfFixedStorage);
  // Capacity counts elements, not bytes: two 32-bit values fit and the third is refused.
  At::VecCore<At::VecBaseHeap<uint32_t>> ids(2);
  ids.Add(7);
  ids.Add(8);
  EXPECT_EQ(2u, ids.Cap());
  EXPECT_THROW(ids.Add(9), At::OutOfFixedStorage);
}

TEST(AtVec, HeapVectorGrowthSteps) {
  At::Enc e;
  e.Add("a", 1);
  EXPECT_EQ(16u, e.Cap());
  // 1 + 16 = 17 bytes exceed the first step of 16, so the capacity goes to 32 and the old byte
  // must survive the growth.
  e.Add("0123456789abcdef", 16);
  EXPECT_EQ(32u, e.Cap());
  EXPECT_EQ(0, std::memcmp(e.Ptr(), "a0123456789abcdef", 17));
  At::VecCore<At::VecBaseHeap<uint32_t>> ids;
  ids.Add(7);
  // Four 32-bit elements are the same 16 bytes as the first step of the byte vector.
  EXPECT_EQ(4u, ids.Cap());
}

TEST(AtVec, CodeTexts) {
  // The cases sit at the edge of the decimal form: -32768 is still decimal, 32768 is hex padded to
  // eight digits. The cast makes 0x80070005 negative, yet it prints as its 32-bit pattern. A value
  // wider than 32 bits takes the digits it needs.
  struct Case {
    int64_t code;
    const char* text;
  } cases[] = {{5, "5"},
               {-32768, "-32768"},
               {32768, "0x00008000"},
               {static_cast<int32_t>(0x80070005), "0x80070005"},
               {-1, "-1"},
               {0x123456789LL, "0x123456789"}};
  for (const auto& c : cases) {
    At::Enc e;
    e.ErrCode(c.code);
    EXPECT_EQ(std::string(c.text), std::string(reinterpret_cast<const char*>(e.Ptr()), e.Len()));
  }
}

TEST(AtVec, FromUtf16DropsTheTerminatorWithCountMinusOne) {
  const char16_t text[] = {0xE9, 0};
  At::Enc a, b;
  At::FromUtf16(text, 1, a);
  At::FromUtf16(text, -1, b);
  ASSERT_EQ(2u, a.Len());
  // 0xE9 takes two bytes in UTF-8: 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 & 0x3F) = 0xA9.
  EXPECT_EQ(0xC3, a.Ptr()[0]);
  EXPECT_EQ(0xA9, a.Ptr()[1]);
  ASSERT_EQ(2u, b.Len());
  EXPECT_EQ(0, std::memcmp(a.Ptr(), b.Ptr(), 2));
  // A surrogate pair becomes one four-byte sequence.
  const char16_t pair[] = {0xD83D, 0xDE00};
  At::Enc c;
  At::FromUtf16(pair, 2, c);
  ASSERT_EQ(4u, c.Len());
  // The pair means 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, whose UTF-8 form is these four bytes.
  EXPECT_EQ(0, std::memcmp(c.Ptr(), "\xF0\x9F\x98\x80", 4));
}

TEST(AtException, TextsAndCachedWhat) {
  At::ErrWithCode<At::StrErr> e("Bad thing", 32768);
  EXPECT_STREQ("Bad thing: 0x00008000", e.what());
  At::WinErr<At::StrErr> w("Call failed", 5);
  const char* first = w.what();
  EXPECT_STREQ("Call failed: Windows code 5: Access is denied.\r\n", first);
  // This compares addresses, not characters: a second call must hand out the text already built.
  EXPECT_EQ(first, w.what());
  At::WinErr<At::StrErr> copy(w);
  EXPECT_STREQ(first, copy.what());
}

TEST(AtEnsure, ThrowingCheckCarriesLocationAndFrames) {
  try {
    At::Enc e;
    e.Add(nullptr, 3);
    FAIL() << "no throw";
  } catch (const At::Internal::EnsureFailureException& x) {
    std::string t = x.what();
    EXPECT_EQ(0u, t.find("Ensure check failed at \"At::Enc::Add\", line 16:\r\nptr\r\n")) << t;
    EXPECT_NE(std::string::npos, t.find("!0x")) << t;  // at least one frame "module!offset"
  }
}

// The throwing checks of the vectors name their function, line and
// condition.
TEST(AtEnsure, VectorChecksNameTheirSite) {
  struct Case { const char* site; void (*fail)(); } cases[] = {
      {"\"At::VecCore<class At::VecBaseHeap<unsigned char> >::AddSlice\", line 336:\r\nn < SIZE_MAX - m_len\r\n",
       [] {
         At::Enc e;
         // With one byte held the limit is SIZE_MAX - 1, so the count below is the smallest one
         // the check refuses.
         e.Add("a", 1);
         volatile uint64_t huge = SIZE_MAX - 1;  // not a constant the optimiser carries into the copy
         e.AddSlice(At::Seq(reinterpret_cast<const unsigned char*>("b"), huge));
       }},
      {"\"At::VecCore<class At::VecBaseHeap<unsigned char> >::ReserveInc\", line 190:\r\ninc < SIZE_MAX - m_len\r\n",
       [] {
         At::Enc e;
         e.Add("a", 1);
         At::Enc::Write w(e, SIZE_MAX - 1);
       }},
      {"\"At::Slice<unsigned char>::operator []\", line 36:\r\ni < Len()\r\n",
       [] {
         At::Seq s(reinterpret_cast<const unsigned char*>("ab"), 2);
         EXPECT_EQ('b', s[1]);
         (void)s[2];
       }},
  };
  for (const auto& c : cases) {
    try {
      c.fail();
      ADD_FAILURE() << "no throw: " << c.site;
    } catch (const At::Internal::EnsureFailureException& x) {
      // Only the start is compared, since call stack frames may follow the condition.
      EXPECT_EQ(0u, std::string(x.what()).find(std::string("Ensure check failed at ") + c.site)) << x.what();
    }
  }
}

TEST(AtEnsure, DescriptionIsCutAndStaysTerminated) {
  At::EnsureFailDescRef d = At::EnsureFailDescRef::Create();
  ASSERT_FALSE(d.Null());
  std::string big(5000, 'x');
  d.AddText(big.c_str());
  EXPECT_EQ(4071u, d.Length());
  EXPECT_EQ(4071u, std::strlen(d.Text()));
  At::EnsureFailDescRef none;
  none.AddText("ignored");
  EXPECT_STREQ("EnsureFailDescRef: m_efd == nullptr", none.Text());
}

// Fatal checks end the process with the low byte of 0x52534E45 (Linux keeps
// eight bits of an exit code); a throwing check that fails while an exception
// propagates is fatal too.
TEST(AtEnsure, FatalChecksEndTheProcess) {
  // Returns the raw wait status. A body that returns gives exit code 0, so any other code comes
  // from inside it. The child leaves by _exit, which skips exit handlers and the flushing of
  // buffers inherited from the parent.
  auto runChild = [](void (*body)()) {
    pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  };
  int s1 = runChild([] { At::EnsureFailed(At::EnsureFatal, "f", 1, "c"); });
  ASSERT_TRUE(WIFEXITED(s1));
  EXPECT_EQ(0x45, WEXITSTATUS(s1));
  int s2 = runChild([] {
    // The destructor runs while "throw 1" unwinds. Were the check to throw there, the child would
    // exit with 1; were it to return, with 0. Only the fatal path gives 0x45.
    struct Thrower {
      ~Thrower() {
        try {
          At::EnsureFailed(At::EnsureThrowing, "g", 2, "d");
        } catch (...) {
          _exit(1);
        }
      }
    };
    try {
      Thrower t;
      throw 1;
    } catch (...) {
    }
  });
  ASSERT_TRUE(WIFEXITED(s2));
  EXPECT_EQ(0x45, WEXITSTATUS(s2));
  int s3 = runChild([] { At::EnsureFailed(At::EnsureReportOnly, "h", 3, "e"); });
  ASSERT_TRUE(WIFEXITED(s3));
  EXPECT_EQ(0, WEXITSTATUS(s3));
}

// The key holder's end destroys what it holds; a key that cannot be
// destroyed is reported (report only: the process goes on), once, with the
// first failure's code. A holder without keys reports nothing.
TEST(AtSymCrypt, EndReportsAKeyThatCannotBeDestroyed) {
  auto reportOf = [](bool withKeys) {
    int out[2];
    EXPECT_EQ(0, pipe(out));
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 2);
      openlog("AtSymCryptTest", LOG_PERROR, LOG_USER);  // the report on stderr too
      {
        At::SymCrypt keys;
        // Slot 1 is already taken, so the third SetKey must be refused. A wrong result exits with
        // 2, which the parent's status check catches.
        if (withKeys && !(keys.SetKey(0, 0x1111) && keys.SetKey(1, 0x2222) && !keys.SetKey(1, 0x3333))) _exit(2);
      }
      const char done[] = "<continued>";
      if (write(2, done, sizeof done - 1) < 0) _exit(3);
      _exit(0);
    }
    // The parent's copy of the write end must go, or read would never see the end of the data and
    // the loop would hang.
    close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so a child blocked on a full pipe cannot stall both
    // sides.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return text;
  };
  const std::string report = reportOf(true);
  const std::string head =
      "Ensure check failed at \"At::SymCrypt::~SymCrypt\", line 279:\r\n"
      "At::SymCrypt::Reset_Locked: Error in one or more calls to CryptDestroyKey: Windows code 6";
  EXPECT_NE(std::string::npos, report.find(head)) << report;
  // Equal first and last positions mean a single report, although two keys were held.
  EXPECT_EQ(report.find("Ensure check failed"), report.rfind("Ensure check failed")) << report;
  EXPECT_NE(std::string::npos, report.find("<continued>")) << report;
  EXPECT_EQ("<continued>", reportOf(false));
}

}  // namespace
