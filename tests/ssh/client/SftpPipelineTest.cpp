// Reads and writes with many requests in flight against the scripted SFTP
// client: results in file order whatever order the answers come in, the
// stop at the first failure, the end of read-ahead at a short read.
#include <gtest/gtest.h>

#include <string>

#include "ssh/client/SftpPipeline.h"
#include "tests/ssh/client/ScriptedSftpClient.h"

using namespace sftptest;

namespace {

// The letters repeat only after 169 bytes: 26 bytes on, i * 7 is back where it was modulo 26 but i
// / 13 has moved on by 2, so byte 0 is 'a' and byte 26 is 'c'. Two 16-byte blocks are equal only
// when 169 blocks apart, so swapped neighbours show in a comparison.
std::string FileOf(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 13) % 26);
  return s;
}

struct Fixture {
  RefPtr<Session> session{new Session};
  ScriptedSftpClient* client = nullptr;
  Fixture() {
    MarkStarted(session.GetRef());
    client = new ScriptedSftpClient(session->GetExchange());
  }
  // The destructor's body runs before the members go, so the client is deleted while session is
  // still held here. A Pipeline declared after the fixture goes before both.
  ~Fixture() { delete client; }
};

// Reads everything the pipeline hands back; checks the order.
std::string ReadAll(Pipeline& p, Pipeline::Result& last, uint32_t* maxInFlightAfterShort = nullptr) {
  // Gathers data until the first result of another kind, which is left in last for the caller to
  // judge, or until WaitNext returns false; last then holds the final data block, or is untouched
  // if nothing came.
  std::string out;
  Pipeline::Result r;
  bool shortSeen = false;
  while (p.WaitNext(r)) {
    last = r;
    if (r.kind != Pipeline::Result::kData) break;
    EXPECT_EQ(r.offset, out.size());
    out += StringOf(r.data.Get());
    // Set before the sample below, so the moment at which the short block itself is handed back
    // already counts.
    if (r.length < p.BlockSize()) shortSeen = true;
    if (shortSeen && maxInFlightAfterShort && p.InFlight() > *maxInFlightAfterShort) *maxInFlightAfterShort = p.InFlight();
  }
  return out;
}

}  // namespace

TEST(SftpPipeline, ReadsComeBackInFileOrder) {
  for (int order : {0, 1, 2}) {
    SCOPED_TRACE(order);
    Fixture f;
    f.client->SetOrder(order);
    f.client->m_file = FileOf(5000);
    Pipeline p(f.session, BytesOf("h"), 64, 16);
    p.Read(0, ~0ull);
    // Checked before the first wait: Read itself sends 64 requests of 16 bytes, 1024 of the 5000
    // bytes. The file ends with a short block, as 5000 = 312 * 16 + 8.
    EXPECT_EQ(p.InFlight(), 64u);
    Pipeline::Result last;
    EXPECT_EQ(ReadAll(p, last), f.client->m_file);
    EXPECT_EQ(last.kind, Pipeline::Result::kEnd);
    EXPECT_TRUE(p.Stopped());
    EXPECT_EQ(p.InFlight(), 0u);
    Pipeline::Result none;
    EXPECT_FALSE(p.Next(none));
  }
}

TEST(SftpPipeline, ReadOfARangeAndTheSessionsBlockSize) {
  Fixture f;
  f.client->m_file = FileOf(100000);
  f.session->GetCallbacks()->OnVersion(RefPtr<QtSftpVersion>(new QtSftpVersion(3, nullptr)));
  Pipeline p(f.session, BytesOf("h"));
  EXPECT_EQ(p.BlockSize(), 32768u);
  EXPECT_EQ(p.Depth(), 64u);
  p.Read(1000, 70000);
  EXPECT_EQ(p.InFlight(), 3u);  // 32768 + 32768 + 4464
  std::string got;
  Pipeline::Result r;
  // Ends when WaitNext returns false: the range stops at byte 71000 of 100000, so no kEnd is
  // expected.
  while (p.WaitNext(r)) {
    ASSERT_EQ(r.kind, Pipeline::Result::kData);
    got += StringOf(r.data.Get());
  }
  EXPECT_EQ(got, f.client->m_file.substr(1000, 70000));
}

TEST(SftpPipeline, StopsAtTheFirstFailureAndDropsLateReplies) {
  Fixture f;
  f.client->SetOrder(1);  // later requests answered first
  f.client->m_file = FileOf(4000);
  // Block 5 counted from 0, at 5 * 32: the five blocks before it must come back, though answers
  // for later blocks may already be in.
  f.client->m_failAt = {160};
  Pipeline p(f.session, BytesOf("h"), 32, 16);
  p.Read(0, ~0ull);
  Pipeline::Result last;
  EXPECT_EQ(ReadAll(p, last), f.client->m_file.substr(0, 160));
  EXPECT_EQ(last.kind, Pipeline::Result::kFailed);
  EXPECT_EQ(last.offset, 160u);
  ASSERT_TRUE(last.status);
  EXPECT_EQ(uint32_t(last.status->m_statusCode), 3u);
  EXPECT_TRUE(p.Stopped());
  EXPECT_EQ(p.InFlight(), 0u);
  // Nothing is in flight, yet a stopped pipeline offers no place either, and the Write below takes
  // 0 bytes.
  EXPECT_EQ(p.FreePlaces(), 0u);
  Pipeline::Result none;
  EXPECT_FALSE(p.Next(none));
  EXPECT_EQ(p.Write(0, BytesOf("x")), 0u);
}

TEST(SftpPipeline, ShortReadEndsReadAhead) {
  Fixture f;
  f.client->SetOrder(2);
  f.client->m_file = FileOf(3000);
  f.client->m_shortReads = {{320, 5}, {1000, 1}};  // 1000 is reached one request at a time
  Pipeline p(f.session, BytesOf("h"), 64, 16);
  p.Read(0, ~0ull);
  Pipeline::Result last;
  uint32_t maxAfterShort = 0;
  EXPECT_EQ(ReadAll(p, last, &maxAfterShort), f.client->m_file);
  EXPECT_EQ(last.kind, Pipeline::Result::kEnd);
  // The requests sent ahead, up to 64, must no longer count once the short block is out; from
  // there at most one is in flight at a time.
  EXPECT_LE(maxAfterShort, 1u);
  // A new read has its full depth again.
  f.client->m_shortReads.clear();
  p.Read(0, 64 * 16);
  EXPECT_EQ(p.InFlight(), 64u);
  EXPECT_EQ(ReadAll(p, last), f.client->m_file.substr(0, 64 * 16));
}

TEST(SftpPipeline, EndOfFileMarksAndOddReplies) {
  struct Row {
    const char* name;
    ScriptedSftpClient::Answer answer;
    // second is compared only where first is kData; the other rows just repeat first.
    Pipeline::Result::Kind first, second;
  } rows[] = {
      {"data marked as the end",
       [](Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
         type = 103;
         reply = RefPtr<QuantumS>(new QtSftpData(BytesOf("abc"), true));
       },
       Pipeline::Result::kData, Pipeline::Result::kEnd},
      {"empty data",
       [](Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
         type = 103;
         reply = RefPtr<QuantumS>(new QtSftpData(BytesOf(""), false));
       },
       Pipeline::Result::kEnd, Pipeline::Result::kEnd},
      {"more than asked",
       [](Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
         type = 103;
         reply = RefPtr<QuantumS>(new QtSftpData(BytesOf(std::string(17, 'x')), false));
       },
       Pipeline::Result::kFailed, Pipeline::Result::kFailed},
      {"a handle instead of data",
       [](Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
         type = 102;
         reply = RefPtr<QuantumS>(new QtSftpHandle(BytesOf("x")));
       },
       Pipeline::Result::kFailed, Pipeline::Result::kFailed},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    f.client->SetAnswer(r.answer);
    Pipeline p(f.session, BytesOf("h"), 8, 16);
    p.Read(0, 1000);
    Pipeline::Result a, b;
    ASSERT_TRUE(p.WaitNext(a));
    EXPECT_EQ(a.kind, r.first);
    // The server sent no status in these rows, so the pipeline has to supply one itself.
    if (a.kind == Pipeline::Result::kFailed) {
      EXPECT_TRUE(a.status);
    }
    if (a.kind == Pipeline::Result::kData) {
      // Next and not WaitNext: the end must be on hand without a further wait, at offset 3, right
      // after the three bytes of data.
      ASSERT_TRUE(p.Next(b));
      EXPECT_EQ(b.kind, r.second);
      EXPECT_EQ(b.offset, 3u);
    }
    EXPECT_TRUE(p.Stopped());
    EXPECT_FALSE(p.Next(b));
  }
}

TEST(SftpPipeline, WritesInFlightAndTheirFirstFailure) {
  Fixture f;
  f.client->SetOrder(2);
  const std::string data = FileOf(10000);
  Pipeline p(f.session, BytesOf("h"), 16, 64);
  uint64_t sent = 0, written = 0;
  Pipeline::Result r;
  while (written < data.size()) {
    // Write takes only what the free places allow and returns the byte count, so the rest is
    // offered again: 16 * 64 = 1024 bytes at first, then more as results free places. 10000 bytes
    // make 156 full blocks and one of 16.
    if (sent < data.size()) sent += p.Write(sent, BytesOf(data.substr(sent)));
    EXPECT_LE(p.InFlight(), 16u);
    ASSERT_TRUE(p.WaitNext(r));
    ASSERT_EQ(r.kind, Pipeline::Result::kWritten);
    EXPECT_EQ(r.offset, written);
    written += r.length;
  }
  f.client->Stop();  // joined: the server's file is final
  EXPECT_TRUE(f.client->m_file == data);
  Fixture g;
  g.client->m_failAt = {64 * 5};
  Pipeline w(g.session, BytesOf("h"), 16, 64);
  // 2000 bytes are offered but 16 places of 64 take 1024. The write at 320 fails, so only blocks 0
  // to 4 are reported as written.
  EXPECT_EQ(w.Write(0, BytesOf(data.substr(0, 2000))), 16u * 64);
  EXPECT_EQ(w.FreePlaces(), 0u);
  uint64_t ok = 0;
  while (w.WaitNext(r)) {
    if (r.kind != Pipeline::Result::kWritten) break;
    ok += r.length;
  }
  EXPECT_EQ(ok, 64u * 5);
  EXPECT_EQ(r.kind, Pipeline::Result::kFailed);
  EXPECT_EQ(r.offset, 64u * 5);
  EXPECT_TRUE(w.Stopped());
  EXPECT_EQ(w.Write(2000, BytesOf("x")), 0u);
}
