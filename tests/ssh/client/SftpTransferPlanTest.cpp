// What the client derives from a VERSION beyond the record itself: the
// transfer plan, newline conversion of streamed text, the Windows-server
// rule; and how a channel reports its activity.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ssh/client/ConvertNewlines.h"
#include "ssh/client/SftpSessionInfo.h"
#include "ssh/connection/StrellSshClientChannel.h"
#include "tests/ssh/SshTransportTestUtil.h"

using SshClient::Sftp::IsWindowsSftpServerVersion;
using SshClient::Sftp::SftpSessionInfo;
using transporttest::Wide;

namespace {

std::string S(const datavect<unsigned char>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }
datavect<unsigned char> V(const std::string& s) {
  return datavect<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
// Built on the string's own data pointer. With a literal argument the temporary std::string lasts
// to the end of the full expression, so pass the result straight into the call.
SeqPtr<unsigned char> Seq(const std::string& s) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace

TEST(SftpSessionInfo, PlanTransfer) {
  struct Row {
    // In each row but the last, the length is a sixth of the budget rounded up to the alignment,
    // at least one alignment unit and at most io: 65536 / 6 = 10922 gives 12288, 24576 / 6 = 4096
    // stays 4096, and one byte more gives 8192. With 4194304 the sixth is 699050, so io 32768 caps
    // it while io 1048576 lets 700416 through.
    uint32_t alignment, io, budget, length, count;
  } rows[] = {
      {4096, 32768, 65536, 12288, 5},      {4096, 32768, 10000, 4096, 3},     {4096, 32768, 4194304, 32768, 127},
      {4096, 32768, 0, 4096, 3},           {4096, 32768, 24576, 4096, 5},     {4096, 32768, 24577, 8192, 5},
      {4096, 32768, 196608, 32768, 5},     {4096, 32768, 196609, 32768, 5},   {4096, 32768, 0xFFFFFFFF, 32768, 127},
      {65536, 65536, 65536, 65536, 2},     {4096, 1048576, 4194304, 700416, 5}, {8192, 98304, 1000000, 98304, 9},
      {0, 0, 65536, 12288, 5},  // not yet filled: the default sizes
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.alignment) + "/" + std::to_string(r.io) + " budget " + std::to_string(r.budget));
    SftpSessionInfo info;
    info.m_requiredAlignment = r.alignment;
    info.m_ioSize = r.io;
    const SftpSessionInfo::TransferPlan p = info.PlanTransfer(r.budget);
    EXPECT_EQ(p.length, r.length);
    EXPECT_EQ(p.count, r.count);
  }
}

// OpenSSH's limits size the I/O: the smaller of READ and WRITE, between
// 32 KiB and 1 MiB, aligned only when the server asked for an alignment.
TEST(SftpSessionInfo, LimitsSizeTheIo) {
  struct Row {
    const char* name;
    // Rounds the size only with announced set: 261120 is 63.75 * 4096 and yet stays whole in the
    // first row, while the last row rounds it down to 3 * 65536 = 196608.
    uint32_t alignment;
    bool announced;
    uint64_t maxRead, maxWrite;
    uint32_t io;
  } rows[] = {
      {"OpenSSH's 255 KiB taken as it is", 4096, false, 261120, 261120, 261120},
      {"the smaller of the two", 4096, false, 261120, 65536, 65536},
      {"a read limit alone", 4096, false, 100000, 0, 32768},  // the write size stays 32 KiB
      {"none given: unchanged", 4096, false, 0, 0, 32768},
      {"at most 1 MiB", 4096, false, uint64_t(1) << 40, uint64_t(1) << 40, 1048576},
      {"at least 32 KiB", 4096, false, 1000, 1000, 32768},
      {"a no-buffering alignment still applies", 65536, true, 261120, 261120, 196608},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SftpSessionInfo info;
    // Both limits start at 32768, and a limit given as 0 leaves its start value in place: a read
    // limit of 100000 alone still gives min(100000, 32768).
    info.m_maxReadSize = info.m_maxWriteSize = 32768;
    info.m_requiredAlignment = r.alignment;
    info.m_alignmentAnnounced = r.announced;
    info.m_ioSize = 32768;
    info.ApplyLimits(r.maxRead, r.maxWrite);
    EXPECT_EQ(info.m_ioSize, r.io);
  }
}

TEST(ConvertNewlines, BlocksCarryAndResults) {
  struct Row {
    std::string name, from, to;
    std::vector<std::string> blocks, out;
    // The change in length from finished replacements: LF to CR LF twice gives 2, CR LF to LF once
    // gives -1. Bytes held back in the carry don't count, so abc and a CR give 0 though only abc
    // comes out.
    std::vector<int32_t> results;
    std::string carry;  // left at the end
  } rows[] = {
      {"split CR LF", "\r\n", "\n", {"a\r", "\nb"}, {"a", "\nb"}, {0, -1}, ""},
      {"a broken match starts a new one", "\r\n", "\n", {"x\r\r\ny"}, {"x\r\ny"}, {-1}, ""},
      {"LF to CR LF", "\n", "\r\n", {"1\n2\n"}, {"1\r\n2\r\n"}, {2}, ""},
      {"CR CR then LF", "\r\n", "\n", {"\r\r", "\n"}, {"\r", "\n"}, {0, -1}, ""},
      {"partial newline at the end", "\r\n", "\n", {"abc\r"}, {"abc"}, {0}, "\r"},
      {"carry put back in front", "\r\n", "\n", {"a\r", "b"}, {"a", "\rb"}, {0, 0}, ""},
      {"empty from keeps the carry's bytes", "", "\n", {"x\r\n"}, {"x\r\n"}, {0}, ""},
      {"same length", "\r\n", "\n\r", {"a\r\nb\r\n"}, {"a\n\rb\n\r"}, {0}, ""},
      {"three-byte sequence over three blocks", "abc", "Z", {"xa", "b", "cab", "c"}, {"x", "", "Z", "Z"},
       {0, 0, -2, -2}, ""},
      {"overlapping start", "aab", "-", {"aaab"}, {"a-"}, {-2}, ""},
      {"empty block", "\r\n", "\n", {""}, {""}, {0}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Shared by the blocks of one row, as it holds a match cut off by a block's end. With from
    // "abc", the block xa yields x and keeps a, b yields nothing and keeps ab, then cab completes
    // one match, yields Z and keeps ab for the last c.
    datavect<unsigned char> carry;
    for (size_t i = 0; i < r.blocks.size(); ++i) {
      datavect<unsigned char> data = V(r.blocks[i]);
      EXPECT_EQ(ConvertNewlines(data, carry, Seq(r.from), Seq(r.to)), r.results[i]) << i;
      EXPECT_EQ(S(data), r.out[i]) << i;
    }
    EXPECT_EQ(S(carry), r.carry);
  }
}

// Any split of a stream gives what one block gives, and LF to CR LF then
// back is the identity for text without CR.
TEST(ConvertNewlines, SplitsDoNotMatterAndRoundTrips) {
  // A fixed seed makes each run try the same texts, and an alphabet of four, with CR and LF in it,
  // makes matches and broken matches frequent.
  std::mt19937 rng(7);
  const std::string alphabet = "ab\r\n";
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int n = rng() % 40;
    for (int i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    // The last sequence repeats its own start, so the tail of a broken match may begin the next
    // one.
    for (auto [from, to] : {std::pair<std::string, std::string>{"\r\n", "\n"}, {"\n", "\r\n"}, {"\r\n\r\n", "x"}}) {
      datavect<unsigned char> whole = V(text), carry;
      const int32_t total = ConvertNewlines(whole, carry, Seq(from), Seq(to));
      // An unfinished match at the end stays in the carry, so both sides of the comparison add it.
      const std::string expected = S(whole) + S(carry);
      std::string got, lastCarry;
      int32_t sum = 0;
      datavect<unsigned char> c2;
      for (size_t pos = 0; pos < text.size();) {
        const size_t len = 1 + rng() % 5;
        datavect<unsigned char> part = V(text.substr(pos, len));
        sum += ConvertNewlines(part, c2, Seq(from), Seq(to));
        got += S(part);
        pos += len;
      }
      got += S(c2);
      EXPECT_EQ(got, expected) << round;
      EXPECT_EQ(sum, total) << round;
    }
    std::string noCr;
    for (char c : text)
      if (c != '\r') noCr += c;
    // One carry can serve both calls: a from of a single byte is never half matched, so the first
    // call leaves nothing in it for the second.
    datavect<unsigned char> d = V(noCr), carry;
    ConvertNewlines(d, carry, Seq("\n"), Seq("\r\n"));
    ConvertNewlines(d, carry, Seq("\r\n"), Seq("\n"));
    EXPECT_EQ(S(d) + S(carry), noCr);
  }
}

TEST(SftpSessionInfo, WindowsServerFromVersionText) {
  EXPECT_FALSE(IsWindowsSftpServerVersion(Wide("SSH-2.0-OpenSSH_9.2p1 Debian-2").AsSeq()));
  EXPECT_TRUE(IsWindowsSftpServerVersion(Wide("SSH-2.0-OpenSSH_for_Windows_8.1").AsSeq()));
  EXPECT_FALSE(IsWindowsSftpServerVersion(SeqPtr<WCHAR>()));
}

namespace {

// Keeps each call in order, repeats included, so the test sees redundant reports as well as
// missing ones.
class CountingTracker : public SshClient::ActivityTracker {
 public:
  void SetActive(bool active) override { calls.push_back(active); }
  std::vector<bool> calls;
};

}  // namespace

TEST(ActivitySetter, ReportsOnlyChangesAndInactiveAtTheEnd) {
  RefPtr<CountingTracker> t(new CountingTracker);
  { SshClient::ActivitySetter quiet(RefPtr<SshClient::ActivityTracker>(t.Get()), false); }
  EXPECT_TRUE(t->calls.empty());
  {
    SshClient::ActivitySetter s(RefPtr<SshClient::ActivityTracker>(t.Get()), false);
    s.Set(true);
    // Repeats the state already reported and must add nothing; the list below has true, false and
    // true from the other calls and a closing false from the destructor.
    s.Set(true);
    s.Set(false);
    s.Set(true);
  }
  EXPECT_EQ(t->calls, (std::vector<bool>{true, false, true, false}));
  t->calls.clear();
  { SshClient::ActivitySetter busy(RefPtr<SshClient::ActivityTracker>(t.Get())); }
  // Without the second argument the setter starts active: true on construction, false on
  // destruction.
  EXPECT_EQ(t->calls, (std::vector<bool>{true, false}));
  { SshClient::ActivitySetter none{RefPtr<SshClient::ActivityTracker>()}; none.Set(false); }
}
