/*
 * Tests the output and input stream handles that write and read text directly on system handles:
 * byte order marks, line ends, code pages and error recording. Output tests write to a TempFile or
 * a pipe and then compare the exact bytes that arrived. A stream does not close the handle it is
 * given, so the tests close the handles themselves. With pipes, the write end has to be closed
 * before the reader can see the end of the data.
 */
#include "base/StdHandles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/Pipe.h"

namespace {

// A new empty file opened for writing, its handle, and its bytes.
class TempFile {
 public:
  TempFile() {
    char path[] = "/tmp/kro-std-XXXXXX";
    const int fd = mkstemp(path);
    m_path = path;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // From here the descriptor belongs to the handle, so the destructor closes the handle and not
    // fd.
    m_handle = plat::FileObject::Insert(fd);
  }
  ~TempFile() {
    if (m_handle) CloseHandle(m_handle);
    unlink(m_path.c_str());
  }
  HANDLE Handle() const { return m_handle; }
  // Opens the file anew by its path, which leaves the position of the writing handle alone. The
  // tests call it while the stream object still exists, so output must have reached the file by
  // then.
  std::string Bytes() const {
    std::ifstream f(m_path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

 private:
  std::string m_path;
  HANDLE m_handle = nullptr;
};

std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned here: a negative char would give a negative index into the digits.
  // 0xEF becomes "EF ".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
    out += ' ';
  }
  return out;
}

// Reads until an empty or failed read. Close the write end first, or the last ReadFile waits for
// more data.
std::string ReadPipe(HANDLE r) {
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(r, buf, sizeof buf, &got, nullptr) && got) out.append(buf, got);
  return out;
}

}  // namespace

TEST(NoCrtStdHandles, WithoutAConsoleBothCodePagesAreTheAnsiCodePage) {
  NoCrtOutStreamHandle out(nullptr);
  EXPECT_EQ(out.m_outCodePage, 65001u);
  EXPECT_EQ(out.m_inCodePage, 65001u);
  EXPECT_EQ(out.Kind(), HandleKind::NoHandle);
  // Nothing happens and nothing is recorded.
  out << u"text" << int64_t{5};
  out.NewLine();
  EXPECT_FALSE(out.m_hasError);
}

TEST(NoCrtStdHandles, Utf16ToAnEmptyFileStartsWithOneMark) {
  struct Case {
    UINT codePage;
    std::u16string first, second;
    std::string expected;
  };
  // 1200 is little-endian UTF-16 and 1201 big-endian. The second row starts with its own mark,
  // which must not be doubled; its literal is split because the hex escape would otherwise take
  // the a as another digit.
  const Case cases[] = {
      {1200, u"ab", u"c", "FF FE 61 00 62 00 63 00 "},
      {1200, u"\xFEFF" u"a", u"", "FF FE 61 00 "},  // the text's own mark
      {1201, u"ab", u"c", "FE FF 00 61 00 62 00 63 "},
  };
  for (const Case& c : cases) {
    TempFile f;
    NoCrtOutStreamHandle out(f.Handle());
    ASSERT_EQ(out.Kind(), HandleKind::FileType);
    // Has to be set before the first output, since both the mark and the encoding of the text
    // follow from it.
    out.m_outCodePage = c.codePage;
    EXPECT_TRUE(out.UseWideChars());
    out << SeqPtr<WCHAR>(c.first.data(), c.first.size());
    out << SeqPtr<WCHAR>(c.second.data(), c.second.size());
    EXPECT_EQ(Hex(f.Bytes()), c.expected) << c.codePage;
    EXPECT_FALSE(out.m_hasError);
  }
}

TEST(NoCrtStdHandles, Utf8GetsItsMarkOnlyOnAnEmptyFile) {
  {
    TempFile f;
    NoCrtOutStreamHandle out(f.Handle());
    out << u"x\u00E9";
    out << u"y";
    // U+00E9 becomes C3 A9, and the second write adds no further mark.
    EXPECT_EQ(Hex(f.Bytes()), "EF BB BF 78 C3 A9 79 ");
  }
  {
    // The bytes already begin with a mark.
    TempFile f;
    NoCrtOutStreamHandle out(f.Handle());
    out.WriteBytes("\xEF\xBB\xBFz");
    EXPECT_EQ(Hex(f.Bytes()), "EF BB BF 7A ");
  }
  {
    // A file that is not empty.
    TempFile f;
    DWORD w = 0;
    // Written past the stream and before it exists, so the stream finds a file that already has
    // one byte.
    ASSERT_TRUE(WriteFile(f.Handle(), "q", 1, &w, nullptr));
    NoCrtOutStreamHandle out(f.Handle());
    out << u"z";
    EXPECT_EQ(Hex(f.Bytes()), "71 7A ");
  }
  {
    // A pipe has no size: no mark.
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    {
      NoCrtOutStreamHandle out(w);
      EXPECT_EQ(out.Kind(), HandleKind::FileType);
      out << u"p";
    }
    CloseHandle(w);
    EXPECT_EQ(ReadPipe(r), "p");
    CloseHandle(r);
  }
}

TEST(NoCrtStdHandles, LineFeedsBecomeCrLf) {
  TempFile f;
  NoCrtOutStreamHandle out(f.Handle());
  out.WriteBytes("#");
  out << u"x\r\ny\rz\n" << u"a\nb";
  out << int64_t{-42};
  out.NewLine();
  // The mark comes before the raw # as well. An existing CR LF and a lone CR stay as they are, and
  // only a lone LF gains a CR.
  EXPECT_EQ(f.Bytes(), "\xEF\xBB\xBF#x\r\ny\rz\r\na\r\nb-42\r\n");
}

TEST(NoCrtStdHandles, AFailedWriteIsKeptAndTheRestGoesOn) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  // Without a reader, every write to the pipe fails with a broken pipe.
  CloseHandle(r);
  NoCrtOutStreamHandle out(w);
  out << u"lost";
  out << u"also lost";
  EXPECT_TRUE(out.m_hasError);
  EXPECT_TRUE(out.m_callFailed);
  EXPECT_EQ(std::u16string(out.m_operation.p_, out.m_operation.n_), u"WriteFile()");
  EXPECT_EQ(out.m_errorCode, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(w);
}

TEST(NoCrtStdHandles, ReadWideDropsALoneLastByte) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  DWORD written = 0;
  // The bytes 61 00 62 are one whole UTF-16 unit, a, and half of another.
  ASSERT_TRUE(WriteFile(w, "a\0b", 3, &written, nullptr));
  CloseHandle(w);
  NoCrtInStreamHandle in(r);
  in.m_inCodePage = 1200;
  EXPECT_TRUE(in.UseWideChars());
  WCHAR buf[8] = {};
  // Goes in as the room in buf, in units, and comes back as the number read, so it is set again
  // before the second call.
  uint64_t count = 8;
  ASSERT_TRUE(in.ReadWide(buf, count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(buf[0], u'a');
  // Then the end: an empty read, not a failure.
  count = 8;
  EXPECT_TRUE(in.ReadWide(buf, count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(in.m_hasError);
  CloseHandle(r);
}

TEST(NoCrtStdHandles, TheStandardObjectsUseTheStandardHandles) {
  NoCrtStdIn in;
  NoCrtStdOut out;
  NoCrtStdErr err;
  EXPECT_FALSE(IsConsoleHandle(GetStdHandle(STD_OUTPUT_HANDLE)));
  EXPECT_NE(out.Kind(), HandleKind::Console);
  // Standard output gets CR LF line ends although it is not a console.
  EXPECT_TRUE(out.UseCrLf());
  EXPECT_TRUE(in.IsNotConsole());
}
