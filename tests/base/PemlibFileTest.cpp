/*
 * Exercises the file wrappers on real files, from opening through positioned reads to failures.
 * The temporary directory gives two spellings of each path: a POSIX one for preparing content and
 * a Windows one for the wrappers. With template argument 1 a failure throws a FileException
 * holding the call's name and the error code. The object then keeps that first failure and skips
 * later operations, so a test that needs a failed object must first construct it with a step that
 * succeeds.
 */
#include "base/PemlibFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/platform/PathTestUtil.h"

namespace {

using Pemlib::CFileOpen;
using Pemlib::CFileRead;
using Pemlib::CFileSetPtr;
using Pemlib::FileException;

std::string N(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(static_cast<char>(w[i]));
  return s;
}

// The length is passed explicitly, so a U+0000 inside the string stays part of the view instead of
// ending it. The failure table depends on this.
SeqPtr<WCHAR> V(const std::u16string& s) { return SeqPtr<WCHAR>(s.data(), s.size()); }

// The stream is a temporary, so it is flushed and closed when the statement ends and the file is
// complete on return.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Text(const datavect<unsigned char>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

datavect<unsigned char> Bytes(uint64_t n) {
  datavect<unsigned char> v;
  v.resize(n);
  return v;
}

// Moving by zero from the current position reports the pointer without changing it, so this can be
// called between reads.
int64_t Position(HANDLE h) {
  LARGE_INTEGER zero{}, pos{};
  EXPECT_TRUE(SetFilePointerEx(h, zero, &pos, FILE_CURRENT));
  return pos.QuadPart;
}

TEST(PemlibFile, OpenReportsWhatItDid) {
  TempDir tmp;
  struct Case {
    DWORD disposition;
    bool exists;
    // 1 means created, 2 opened as it was, and 3 an existing file emptied. CREATE_ALWAYS therefore
    // gives 1 or 3 depending on whether the file was there.
    uint32_t expected;
  } cases[] = {
      {CREATE_NEW, false, 1},    {CREATE_ALWAYS, false, 1}, {CREATE_ALWAYS, true, 3},
      {OPEN_EXISTING, true, 2},  {OPEN_ALWAYS, false, 1},   {OPEN_ALWAYS, true, 2},
      {TRUNCATE_EXISTING, true, 3},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case gets its own name, because a file left by an earlier case would turn a "does not
    // exist" case into the other one.
    const std::string name = "f" + std::to_string(i++);
    if (c.exists) WriteText(tmp.Posix(name), "old");
    CFileOpen<1> f(V(tmp.Windows(name)), GENERIC_READ | GENERIC_WRITE, c.disposition, FILE_ATTRIBUTE_NORMAL, 0,
                   nullptr);
    EXPECT_EQ(f.m_disposition, c.expected) << name;
    EXPECT_TRUE(f.Succeeded());
    EXPECT_EQ(GetFileType(f.Get()), static_cast<DWORD>(FILE_TYPE_DISK));
  }
}

TEST(PemlibFile, OpenFailuresThrowWithTheCallAndCode) {
  TempDir tmp;
  WriteText(tmp.Posix("there"), "x");
  struct Case {
    std::u16string path;
    DWORD disposition, code;
    const char* operation;
  } cases[] = {
      {tmp.Windows("missing"), OPEN_EXISTING, ERROR_FILE_NOT_FOUND, "CreateFileW()"},
      {tmp.Windows("there"), CREATE_NEW, ERROR_FILE_EXISTS, "CreateFileW()"},
      // A view with U+0000 inside would open the name before it.
      {tmp.Windows("there") + std::u16string(1, u'\0') + u"x", OPEN_EXISTING, ERROR_INVALID_PARAMETER,
       "Parameter check"},
  };
  for (const Case& c : cases) {
    try {
      CFileOpen<1> f(V(c.path), GENERIC_READ, c.disposition, FILE_ATTRIBUTE_NORMAL, 0, nullptr);
      ADD_FAILURE() << "no exception for " << c.operation << " " << c.code;
    } catch (const FileException& e) {
      EXPECT_EQ(e.GetError(), c.code);
      EXPECT_EQ(N(e.GetOperation()), c.operation);
      const std::string text = N(e.GetDescription());
      const std::string head = std::string(c.operation) + " failed: Windows error " + std::to_string(c.code) + ": ";
      EXPECT_EQ(text.substr(0, head.size()), head) << text;
      // More than one character must follow the prefix, so a bare code without a description does
      // not pass.
      EXPECT_GT(text.size(), head.size() + 1) << text;
    }
  }
}

TEST(PemlibFile, ReadIntoAVector) {
  TempDir tmp;
  WriteText(tmp.Posix("f"), "0123456789");
  const std::u16string path = tmp.Windows("f");

  // The vector's size is the request; it is cut to what was read.
  datavect<unsigned char> all = Bytes(64);
  CFileRead<1> whole(V(path), all, 0, FILE_BEGIN, FILE_SHARE_READ, true);
  EXPECT_EQ(Text(all), "0123456789");
  EXPECT_EQ(Position(whole.Get()), 10);

  datavect<unsigned char> mid = Bytes(3);
  // The file has 10 bytes, so -4 from the end starts at offset 6 and three bytes give "678".
  CFileRead<1> r(V(path), mid, -4, FILE_END, FILE_SHARE_READ, false);  // the first handle reads: share it
  EXPECT_EQ(Text(mid), "678");
  // advance false: the pointer is back where the read began.
  EXPECT_EQ(Position(r.Get()), 6);

  // FILE_CURRENT with 0 reads from the pointer as it stands.
  { CFileSetPtr<1> move(r.Get(), 2, FILE_BEGIN); }
  // The move outlives its wrapper: the pointer stands at 2, the read takes offsets 2 and 3, and
  // advancing leaves it at 4.
  datavect<unsigned char> two = Bytes(2);
  r.ReadToVector(two, 0, FILE_CURRENT, true);
  EXPECT_EQ(Text(two), "23");
  EXPECT_EQ(Position(r.Get()), 4);
  uint32_t length = 4;
  char buf[4];
  // One past position 4 is 5, so four bytes give "5678". Without advance the pointer returns to 5,
  // where the read began, and not to 4, where it stood before the call.
  r.ReadFile(buf, length, 1, FILE_CURRENT, false);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::string(buf, 4), "5678");
  EXPECT_EQ(Position(r.Get()), 5);
  EXPECT_TRUE(r.Succeeded());
}

TEST(PemlibFile, SetPtrMovesAHandleItDoesNotOwn) {
  TempDir tmp;
  CFileOpen<1> f(V(tmp.Windows("f")), GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0, nullptr);
  {
    // A position whose low half is 0xFFFFFFFF is no failure.
    CFileSetPtr<1> far(f.Get(), 0x1FFFFFFFFll, FILE_BEGIN);
    EXPECT_TRUE(far.Succeeded());
    EXPECT_FALSE(far.m_owned);
  }
  EXPECT_EQ(Position(f.Get()), 0x1FFFFFFFFll);
  // The pointer wrapper did not close the handle it borrowed.
  EXPECT_EQ(GetFileType(f.Get()), static_cast<DWORD>(FILE_TYPE_DISK));
  try {
    // A target before the start of the file is refused, and the pointer must stay where the
    // earlier move put it.
    CFileSetPtr<1> before(f.Get(), -1, FILE_BEGIN);
    ADD_FAILURE() << "no exception";
  } catch (const FileException& e) {
    EXPECT_EQ(e.GetError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(N(e.GetOperation()), "SetFilePointer()");
  }
  EXPECT_EQ(Position(f.Get()), 0x1FFFFFFFFll);
}

TEST(PemlibFile, FirstFailureStays) {
  // A file whose reads fail: the process's own memory, read from address 0.
  datavect<unsigned char> none;
  // The empty vector asks for no bytes, so the constructor succeeds. A failing read here would
  // throw and leave no object whose later behaviour could be checked.
  CFileRead<1> r(V(u"C:\\proc\\self\\mem"), none, 0, FILE_CURRENT, 0, true);
  EXPECT_EQ(none.size(), 0u);

  // FILE_CURRENT with 0 leaves the pointer alone: the read itself fails.
  datavect<unsigned char> four = Bytes(4);
  try {
    r.ReadToVector(four, 0, FILE_CURRENT, true);
    ADD_FAILURE() << "no exception";
  } catch (const FileException& e) {
    EXPECT_EQ(e.GetError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    EXPECT_EQ(N(e.GetOperation()), "ReadFile()");
  }
  EXPECT_TRUE(r.Failed());
  EXPECT_EQ(four.size(), 4u);

  // Later operations do nothing: no throw, the first code and text stay.
  r.ReadToVector(four, 5, FILE_BEGIN, true);
  uint32_t length = 4;
  r.ReadFile(four.data(), length, 0, FILE_CURRENT, true);
  // A skipped read leaves the length at the requested 4, so a caller cannot recognise the failure
  // from the length and has to ask the object.
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(r.GetError(), static_cast<unsigned long>(ERROR_IO_DEVICE));
  EXPECT_EQ(N(r.GetOperation()), "ReadFile()");
}

}  // namespace
