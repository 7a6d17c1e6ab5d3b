// Text files of a remote-SFTP mount over a remote file kept in memory:
// newline conversion both ways with newlines split across replies and
// writes, read-ahead kept for the next read, chunked writes that fail
// half-way, a held CR that a read writes out first, a write after a read
// that lands behind the bytes handed back, and the positions a native text
// seek reports.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sftp/messages/QtSftpStatus.h"
#include "tests/vfs/VfsTestUtil.h"
#include "vfs/providers/sftp/StrellKroSftpText.h"

using namespace vfstest;

namespace {

// The remote file and the server's handle: reads answer data without the
// end-of-file flag and Eof once at the end, as servers do; native offsets
// use the server's own position.
class MemoryFile : public KroSftpTextIo {
 public:
  explicit MemoryFile(std::string content) : bytes(std::move(content)) {}

  ReadReply Read(uint64_t offset, uint32_t length) override {
    ops.push_back("R" + Where(offset) + ":" + std::to_string(length));
    ReadReply r;
    const uint64_t at = offset == KroSftpText::kNativeOffset ? cursor : offset;
    if (failReads) {
      r.status = Status(4);
    } else if (at >= bytes.size()) {
      r.status = Status(1);
    } else {
      const std::string part = bytes.substr(at, length);
      r.isData = true;
      r.data.assign(reinterpret_cast<const unsigned char*>(part.data()), part.size());
      cursor = at + part.size();
    }
    return r;
  }

  RefPtr<QtSftpStatus> Write(uint64_t offset, SeqPtr<unsigned char> data) override {
    const size_t nr = writes++;
    ops.push_back("W" + Where(offset) + ":" + std::string(reinterpret_cast<const char*>(data.data()), data.size()));
    if (failWrites.count(nr)) return Status(3);
    const uint64_t at = offset == KroSftpText::kNativeOffset ? cursor : offset;
    if (bytes.size() < at + data.size()) bytes.resize(at + data.size());
    bytes.replace(at, data.size(), reinterpret_cast<const char*>(data.data()), data.size());
    cursor = at + data.size();
    return Status(0);
  }

  static RefPtr<QtSftpStatus> Status(uint32_t code) {
    return RefPtr<QtSftpStatus>(new QtSftpStatus(code, Str(u""), Str(u""), RefPtr<QtBytes>()));
  }
  static std::string Where(uint64_t offset) {
    return offset == KroSftpText::kNativeOffset ? "@native" : "@" + std::to_string(offset);
  }

  std::string bytes;
  uint64_t cursor = 0;
  std::vector<std::string> ops;
  std::set<size_t> failWrites;
  size_t writes = 0;
  bool failReads = false;
};

SeqPtr<unsigned char> Bytes(const std::string& s) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string Text(const datavect<unsigned char>& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// A text handle: the engine, its state and the provider's position.
struct Handle {
  Handle(MemoryFile& file, const std::string& newline, uint32_t maxIo, bool native = false)
      : nl(newline), text(file, native, Bytes(nl), maxIo) {}
  std::string Read(uint64_t length, bool* eof = nullptr) {
    KroSftpText::ReadResult r = text.Read(state, position, length);
    EXPECT_FALSE(r.failure);
    position += r.data.size();
    if (eof) *eof = r.endOfFile;
    return Text(r.data);
  }
  uint64_t Write(const std::string& data, uint32_t* failure = nullptr) {
    KroSftpText::WriteResult w = text.Write(state, position, Bytes(data));
    position += w.count;
    if (failure) *failure = w.failure ? static_cast<uint32_t>(w.failure->m_statusCode) : 0;
    return w.count;
  }
  std::string nl;
  KroSftpText text;
  OwnPtr<KroSftpTextState> state;
  uint64_t position = 0;
};

}  // namespace

TEST(KroSftpText, ReadConvertsAndKeepsWhatWasReadAhead) {
  MemoryFile file("a\nb\n");
  Handle h(file, "\n", 32768);
  bool eof = true;
  EXPECT_EQ(h.Read(3, &eof), "a\r\n");
  EXPECT_FALSE(eof);
  EXPECT_EQ(h.Read(10, &eof), "b\r\n");
  EXPECT_TRUE(eof);
  EXPECT_EQ(file.ops, (std::vector<std::string>{"R@0:3", "R@3:9", "R@4:7"}));
  EXPECT_EQ(h.Read(10, &eof), "");
  EXPECT_TRUE(eof);
}

// A two-byte newline split between replies is converted once; its lone
// first byte at the end of the file is data.
TEST(KroSftpText, NewlineSplitAcrossRepliesAndAtTheEnd) {
  MemoryFile file("a\x1e\x1f" "b\x1e");
  Handle h(file, "\x1e\x1f", 2);
  bool eof = false;
  std::string all;
  while (!eof) all += h.Read(100, &eof);
  EXPECT_EQ(all, "a\r\nb\x1e");
}

TEST(KroSftpText, WriteHoldsATrailingCrForTheNextWrite) {
  MemoryFile file("");
  Handle h(file, "\n", 32768);
  EXPECT_EQ(h.Write("x\r"), 2u);
  EXPECT_EQ(h.Write("\ny"), 2u);
  EXPECT_EQ(file.ops, (std::vector<std::string>{"W@0:x", "W@1:\ny"}));
  EXPECT_EQ(file.bytes, "x\ny");

  // A lone CR: an empty WRITE, nothing counted, the CR kept for later.
  MemoryFile lone("");
  Handle c(lone, "\n", 32768);
  EXPECT_EQ(c.Write("\r"), 0u);
  EXPECT_EQ(c.position, 0u);
  EXPECT_EQ(lone.ops, (std::vector<std::string>{"W@0:"}));
  EXPECT_FALSE(c.text.FlushWriteCarry(*c.state));
  EXPECT_EQ(lone.bytes, "\r");
}

// Chunks of two bytes; the second fails: the first stays written and is
// counted in local form.
TEST(KroSftpText, ChunkedWriteCountsTheWrittenPrefix) {
  MemoryFile file("");
  file.failWrites = {1};
  Handle h(file, "\n", 2);
  uint32_t failure = 0;
  EXPECT_EQ(h.Write("a\r\nb\r\nc", &failure), 3u);
  EXPECT_EQ(failure, 3u);
  EXPECT_EQ(file.bytes, "a\n");
  EXPECT_EQ(h.position, 3u);
}

// A read after a write that held a CR writes the CR first: the write
// counted it, so it must reach the file.
TEST(KroSftpText, ReadWritesAHeldCrFirst) {
  MemoryFile file("");
  Handle h(file, "\n", 32768);
  EXPECT_EQ(h.Write("ab\r"), 3u);
  bool eof = false;
  EXPECT_EQ(h.Read(10, &eof), "");
  EXPECT_TRUE(eof);
  EXPECT_EQ(file.bytes, "ab\r");
  EXPECT_EQ(file.ops, (std::vector<std::string>{"W@0:ab", "W@2:\r", "R@3:10"}));
}

// A write after a read goes where the handed-back bytes end, not behind
// the byte read ahead.
TEST(KroSftpText, WriteAfterReadLandsBehindTheHandedBackBytes) {
  MemoryFile file("ab\ncd\nef");
  Handle h(file, "\n", 32768);
  EXPECT_EQ(h.Read(4), "ab\r\n");
  EXPECT_EQ(h.Write("X"), 1u);
  EXPECT_EQ(file.bytes, "ab\nXd\nef");
  EXPECT_EQ(h.Read(3), "d\r\n");
}

// The server keeps the position of a native text file.
TEST(KroSftpText, NativeFilesUseTheServersPosition) {
  MemoryFile file("one\ntwo\n");
  Handle h(file, "\n", 32768, true);
  EXPECT_EQ(h.Read(5), "one\r\n");
  EXPECT_EQ(h.Write("2\r\n"), 3u);
  EXPECT_EQ(file.ops, (std::vector<std::string>{"R@native:5", "W@native:2\n"}));
}

TEST(KroSftpText, ReadFailureOnlyWithoutData) {
  MemoryFile file("abc");
  file.failReads = true;
  Handle h(file, "\n", 32768);
  OwnPtr<KroSftpTextState> state;
  KroSftpText::ReadResult r = h.text.Read(state, 0, 10);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(static_cast<uint32_t>(r.failure->m_statusCode), 4u);
}

TEST(KroSftpText, NativeSeekPositions) {
  struct Row {
    uint64_t line;
    bool haveSize;
    uint64_t size;
    bool eof;
    uint64_t offset;
    bool exact;
  };
  const Row rows[] = {
      {0, false, 0, false, 0, true},      {0, true, 1000, true, 0, true},   {5, true, 1000, false, 400, false},
      {100, true, 1000, false, 500, false}, {3, true, 10, false, 5, false},  {7, true, 1000, true, 1000, true},
      {3, true, 25, false, 10, false},    {1, true, 15, false, 10, false},  {2, true, 21, false, 20, false},
      {4, false, 0, false, 999, false},   {4, false, 0, true, 999, false},
      {uint64_t(1) << 62, true, uint64_t(1) << 63, false, 4611686018427387900u, false},
  };
  for (const Row& r : rows) {
    bool exact = !r.exact;
    EXPECT_EQ(KroSftpTextSeekOffset(r.line, r.haveSize, r.size, r.eof, &exact), r.offset) << r.line << " " << r.size;
    EXPECT_EQ(exact, r.exact) << r.line << " " << r.size;
  }
}
