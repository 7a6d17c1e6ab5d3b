/*
 * Runs the path, environment, file-information and object-name queries on real files and checks
 * the conversions between Unix time and FILETIME. The file tests work in a fresh temporary folder:
 * they open a file with POSIX calls, wrap the descriptor in a HANDLE, query it, and compare the
 * answer with the folder's own path turned into Windows form. The current directory, the
 * environment and the drive table belong to the whole process, so a test that moves the directory
 * or the drives puts them back before it ends.
 */
#include "base/FileQueries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/NtEntryPoints.h"
#include "base/WException.h"
#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/ModuleText.h"
#include "platform/PathMap.h"
#include "platform/Pipe.h"
#include "platform/Time.h"

namespace {

std::u16string U(const basic_ncstring<WCHAR>& s) { return std::u16string(s.c_str(), s.size()); }

// Keeps the low byte of each unit, which is enough for the ASCII operation names compared here.
std::string Narrow(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.n_; ++i) s.push_back(static_cast<char>(w.p_[i]));
  return s;
}

// A temporary folder that is the current directory while the object lives.
class InTempDir {
 public:
  InTempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kro-fq-XXXXXX";
    m_dir = mkdtemp(tmpl);
    char old[4096];
    m_old = getcwd(old, sizeof old);
    EXPECT_EQ(chdir(m_dir.c_str()), 0);
  }
  ~InTempDir() {
    // Leave the folder before removing it, or the process would be left in a deleted directory and
    // later relative paths would fail.
    EXPECT_EQ(chdir(m_old.c_str()), 0);
    std::string cmd = "rm -rf " + m_dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::u16string Windows() const { return plat::Utf8ToUtf16(plat::WindowsPathOf(m_dir)); }
  const std::string& Posix() const { return m_dir; }

 private:
  std::string m_dir, m_old;
};

// Gives null when open fails. The mode 0644 matters only with O_CREAT. The caller closes the
// handle with CloseHandle.
HANDLE OpenFile(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  return fd < 0 ? nullptr : plat::FileObject::Insert(fd);
}

// The executable's folder in Windows form: the system's folder here.
std::u16string ExecutableFolder() {
  char exe[4096];
  // readlink adds no terminator, so the string is built from the returned count; a failure (-1)
  // gives an empty path.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
  return plat::Utf8ToUtf16(plat::WindowsPathOf(path.substr(0, path.rfind('/'))));
}

}  // namespace

TEST(FileQueries, PathQueriesGrowTheirBufferUntilTheAnswerFits) {
  InTempDir dir;
  EXPECT_EQ(U(GetCurrentDirectoryT()), dir.Windows());
  // Neither a nor b exists in the new folder, so ".." is resolved on the text alone: a\b\..\c.txt
  // becomes a\c.txt under the current directory.
  EXPECT_EQ(U(GetFullPathNameT(u"a\\b\\..\\c.txt")), dir.Windows() + u"\\a\\c.txt");
  // The "." part goes, but the trailing backslash stays.
  EXPECT_EQ(U(GetFullPathNameT(u"C:\\x\\.\\y\\")), u"C:\\x\\y\\");
  // A path far longer than any first guess.
  std::u16string deep;
  // Each part has 17 units (15 for the name, a letter, a backslash), so 60 of them make 1020, well
  // past the classic 260-character limit. The letter starts again at 'a' after 26 parts.
  for (int i = 0; i < 60; ++i) deep += u"directory-name-" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u"\\";
  const std::u16string full = U(GetFullPathNameT(deep.c_str()));
  EXPECT_EQ(full, dir.Windows() + u"\\" + deep);

  // Long names: the existing path itself; a missing one throws.
  const std::u16string here = dir.Windows();
  EXPECT_EQ(U(GetLongPathNameT(here.c_str())), here);
  try {
    GetLongPathNameT((here + u"\\missing").c_str());
    FAIL() << "no exception";
  } catch (const WinApiError& e) {
    EXPECT_EQ(Narrow(e.GetOperation()), "GetLongPathName()");
    EXPECT_EQ(e.GetCode(), static_cast<uint64_t>(ERROR_FILE_NOT_FOUND));
  }
}

TEST(FileQueries, ModuleAndWindowsFolders) {
  const std::u16string exe = U(GetModuleFileNameT(nullptr));
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(exe.rfind(u"C:\\", 0), 0u);
  EXPECT_NE(exe.find(u"test_"), std::u16string::npos);
  EXPECT_EQ(U(GetWindowsDirectoryT()), ExecutableFolder());
}

TEST(FileQueries, EnvironmentVariables) {
  setenv("KRO_FQ_SET", "value one", 1);
  setenv("KRO_FQ_EMPTY", "", 1);
  unsetenv("KRO_FQ_MISSING");
  basic_ncstring<WCHAR> v;
  EXPECT_TRUE(TryGetEnvironmentVariableT(u"KRO_FQ_SET", v));
  EXPECT_EQ(U(v), u"value one");
  basic_ncstring<WCHAR> empty;
  // The string comes back empty for an empty variable and for a missing one alike; only the return
  // value tells them apart.
  EXPECT_TRUE(TryGetEnvironmentVariableT(u"KRO_FQ_EMPTY", empty));
  EXPECT_TRUE(empty.empty());
  basic_ncstring<WCHAR> missing;
  EXPECT_FALSE(TryGetEnvironmentVariableT(u"KRO_FQ_MISSING", missing));
  EXPECT_TRUE(missing.empty());
}

// The steps build on each other through one handle: f.bin gets 5 bytes, is cut to 2, and then
// becomes read-only with a fixed write time.
TEST(FileQueries, InformationByHandle) {
  InTempDir dir;
  const std::string path = dir.Posix() + "/f.bin";
  HANDLE h = OpenFile(path, O_RDWR | O_CREAT);
  ASSERT_NE(h, nullptr);
  DWORD w = 0;
  ASSERT_TRUE(WriteFile(h, "12345", 5, &w, nullptr));

  EXPECT_EQ(U(GetFinalPathNameByHandleT(h)), u"\\\\?\\" + dir.Windows() + u"\\f.bin");

  FILE_STANDARD_INFO st{};
  GetFileStandardInfo(h, st);
  EXPECT_EQ(st.EndOfFile.QuadPart, 5);
  EXPECT_EQ(st.NumberOfLinks, 1u);
  EXPECT_FALSE(st.Directory);

  SetFileEndOfFileInfo(h, 2);
  GetFileStandardInfo(h, st);
  EXPECT_EQ(st.EndOfFile.QuadPart, 2);

  FILE_BASIC_INFO basic{};
  GetFileBasicInfo(h, basic);
  EXPECT_EQ(basic.FileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  // Set the write time to 2001-09-09 01:46:40 UTC and make it read-only.
  FILETIME ft;
  // One billion seconds are 10^16 ticks of 100 ns; added to the epoch offset 116444736000000000
  // they give 126444736000000000.
  ASSERT_TRUE(UnixTimeToFileTime(1000000000, 0, ft));
  FILE_BASIC_INFO change{};
  change.LastWriteTime.QuadPart = static_cast<LONGLONG>(FileTimeToU64(ft));
  change.FileAttributes = FILE_ATTRIBUTE_READONLY;
  SetFileBasicInfo(h, change);
  GetFileBasicInfo(h, basic);
  EXPECT_EQ(basic.LastWriteTime.QuadPart, change.LastWriteTime.QuadPart);
  EXPECT_EQ(basic.FileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  GetFileAttributeTagInfo(h, tag);
  EXPECT_EQ(tag.FileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(tag.ReparseTag, 0u);

  // Two handles to one file have one identity; another file has another.
  HANDLE again = OpenFile(path, O_RDONLY);
  HANDLE other = OpenFile(dir.Posix() + "/g.bin", O_RDWR | O_CREAT);
  // All three start zeroed, so bytes that a query might leave unwritten cannot make the memcmp
  // results random.
  FILE_ID_INFO a{}, b{}, c{};
  GetFileIdInfo(h, a);
  GetFileIdInfo(again, b);
  GetFileIdInfo(other, c);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_NE(std::memcmp(&a, &c, sizeof a), 0);

  // Deleting marks the file; the mark can be taken back; the file goes
  // with its last handle.
  const std::string g = dir.Posix() + "/g.bin";
  SetFileDispositionInfo(other, true);
  GetFileStandardInfo(other, st);
  EXPECT_TRUE(st.DeletePending);
  // A marked file keeps its name while a handle is open; only the CloseHandle below removes it.
  EXPECT_EQ(access(g.c_str(), F_OK), 0);
  SetFileDispositionInfo(other, false);
  GetFileStandardInfo(other, st);
  EXPECT_FALSE(st.DeletePending);
  SetFileDispositionInfo(other, true);
  CloseHandle(other);
  EXPECT_NE(access(g.c_str(), F_OK), 0);
  // A non-empty directory cannot be marked.
  ASSERT_EQ(mkdir((dir.Posix() + "/d").c_str(), 0700), 0);
  // The folder is still empty when this handle is opened, so the refusal below has to come from
  // its contents at the time of marking.
  HANDLE d = OpenFile(dir.Posix() + "/d", O_RDONLY | O_DIRECTORY);
  // If open fails, close(-1) fails as well, so this one assertion covers both calls.
  ASSERT_EQ(close(open((dir.Posix() + "/d/x").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  try {
    SetFileDispositionInfo(d, true);
    FAIL() << "no exception";
  } catch (const WinApiError& e) {
    EXPECT_EQ(Narrow(e.GetOperation()), "SetFileInformationByHandle(FileDispositionInfo)");
    EXPECT_EQ(e.GetCode(), static_cast<uint64_t>(ERROR_DIR_NOT_EMPTY));
  }
  CloseHandle(d);
  CloseHandle(again);
  CloseHandle(h);

}

TEST(FileQueries, NtPathsBecomeWin32Paths) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  };
  // A network prefix turns into \\?\UNC\, also when written in lower case, and volume 1 turns into
  // C:. Both rules need something after the prefix: \Device\HarddiskVolume1 alone gets the
  // \\?\GLOBALROOT fallback, as do volumes without a drive and unknown devices. Volume 17 shows
  // that the volume number is compared whole, not just by its first digit.
  const Case cases[] = {
      {u"\\Device\\Mup\\server\\share\\file", u"\\\\?\\UNC\\server\\share\\file"},
      {u"\\device\\lanmanredirector\\srv\\s", u"\\\\?\\UNC\\srv\\s"},
      {u"\\Device\\Mup\\", u"\\\\?\\GLOBALROOT\\Device\\Mup\\"},  // nothing after the prefix
      {u"\\Device\\HarddiskVolume1\\dir\\f.txt", u"\\\\?\\C:\\dir\\f.txt"},
      {u"\\Device\\HarddiskVolume1", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1"},
      {u"\\Device\\HarddiskVolume17\\x", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume17\\x"},
      {u"\\Device\\Other\\x", u"\\\\?\\GLOBALROOT\\Device\\Other\\x"},
  };
  for (const Case& c : cases) {
    basic_ncstring<WCHAR> path(c.in);
    // The path is rewritten in place, so the argument is both input and output.
    NtPathToWin32Path(path);
    EXPECT_EQ(U(path), std::u16string(c.out));
  }
}

TEST(FileQueries, ObjectNames) {
  try {
    NtQueryObjectT(INVALID_HANDLE_VALUE);
    FAIL() << "no exception";
  } catch (const NtStatusError& e) {
    EXPECT_EQ(Narrow(e.GetOperation()), "NtQueryObject()");
    // The status is a negative 32-bit number, so widening it to 64 bits fills the upper half with
    // ones: 0xC0000008 becomes 0xFFFFFFFFC0000008.
    EXPECT_EQ(e.GetCode(), 0xFFFFFFFFC0000008ULL);
  }
  // The platform's own answer for a file.
  InTempDir dir;
  HANDLE h = OpenFile(dir.Posix() + "/n.txt", O_RDWR | O_CREAT);
  ASSERT_NE(h, nullptr);
  // The buffer is read as a UNICODE_STRING, which holds a pointer, hence the alignment.
  alignas(8) unsigned char buf[1024];
  ULONG needed = 0;
  // Eight bytes cannot hold the structure, so this call fails but reports the size that the next
  // call passes.
  ASSERT_EQ(NtQueryObject(h, ObjectNameInformation, buf, 8, &needed), STATUS_INFO_LENGTH_MISMATCH);
  ASSERT_EQ(NtQueryObject(h, ObjectNameInformation, buf, needed, &needed), STATUS_SUCCESS);
  const auto* us = reinterpret_cast<const UNICODE_STRING*>(buf);
  // Length counts bytes, not UTF-16 units.
  std::u16string name(us->Buffer, us->Length / 2);
  basic_ncstring<WCHAR> win(name.c_str());
  NtPathToWin32Path(win);
  EXPECT_EQ(U(win), u"\\\\?\\" + dir.Windows() + u"\\n.txt");
  // Through the entry table.
  ASSERT_NE(NtdllEntry(NtdllFn::NtQueryObject), nullptr);
  EXPECT_EQ(U(NtQueryObjectT(h)), name);
  EXPECT_EQ(U(GetObjectNameByHandle(h)), U(win));
  {
    // Under a drive whose root is the folder, the name is that drive's, and
    // shows nothing of the folder's place on the host.
    setenv("KRO_DRIVES", ("C=/,D=" + dir.Posix()).c_str(), 1);
    plat::ReloadDrives();
    EXPECT_EQ(U(GetObjectNameByHandle(h)), u"\\\\?\\D:\\n.txt");
    unsetenv("KRO_DRIVES");
    plat::ReloadDrives();
  }
  // An object without a name: an empty one, which no prefix rule matches.
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  EXPECT_EQ(U(NtQueryObjectT(r)), u"");
  CloseHandle(r);
  CloseHandle(w);
  CloseHandle(h);
}

TEST(FileQueries, UnixTimeAndFileTime) {
  // Both start with values other than the expected zeros, so the checks show that the call wrote
  // them.
  int64_t s = -1;
  uint32_t ns = 1;
  EXPECT_TRUE(FileTimeToUnixTime(116444736000000000ULL, s, &ns));
  EXPECT_EQ(s, 0);
  EXPECT_EQ(ns, 0u);
  // One tick before the Unix epoch is refused, not returned as a negative second.
  EXPECT_FALSE(FileTimeToUnixTime(116444736000000000ULL - 1, s, &ns));
  // 12345678 ticks are 1.2345678 seconds, so the whole second is 1. The nanosecond output may be
  // null.
  EXPECT_TRUE(FileTimeToUnixTime(116444736000000000ULL + 12345678, s, nullptr));
  EXPECT_EQ(s, 1);

  FILETIME ft;
  // 234567890 ns are cut to 2345678 ticks, losing the last 90 ns; with 10000000 ticks for the one
  // second that makes 12345678.
  ASSERT_TRUE(UnixTimeToFileTime(1, 234567890, ft));
  EXPECT_EQ(FileTimeToU64(ft), 116444736000000000ULL + 12345678);
  EXPECT_FALSE(UnixTimeToFileTime(0, 1000000000u, ft));
  // The largest second that still fits, and the first that does not.
  const uint64_t limit = (~uint64_t(0)) / 10000000ULL - 11644473600ULL;
  EXPECT_TRUE(UnixTimeToFileTime(limit - 1, 0, ft));
  EXPECT_FALSE(UnixTimeToFileTime(limit, 0, ft));
  // Round trip.
  ASSERT_TRUE(UnixTimeToFileTime(1700000000, 999999900, ft));
  ASSERT_TRUE(FileTimeToUnixTime(FileTimeToU64(ft), s, &ns));
  EXPECT_EQ(s, 1700000000);
  // The nanoseconds are a multiple of 100, so they survive the round trip exactly.
  EXPECT_EQ(ns, 999999900u);
}
