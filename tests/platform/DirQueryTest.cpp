/*
 * Checks directory listing through NtQueryDirectoryFile against folders filled with plain Linux
 * calls and mapped as drive D:. The listing tests open the root of D: with OpenDir and read it
 * with Query, which unpacks one buffer, or with ListAll, which repeats Query until the status says
 * there are no more files. The directory handle itself remembers how far the listing got, so the
 * first query of a pass has to restart it and the later ones must not. Names, attributes, times,
 * sizes and the handling of short buffers are compared with what was put on disk. The last test
 * looks only at the mask of logical drives.
 */
#include "platform/DirQuery.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/DiskFile.h"
#include "platform/File.h"
#include "platform/FileQuery.h"
#include "platform/Handle.h"
#include "platform/ModuleText.h"
#include "platform/NameOps.h"
#include "platform/NtStatus.h"
#include "tests/platform/PathTestUtil.h"

namespace {

namespace fs = std::filesystem;

// One unpacked entry. Only the bytes before FileName are copied into `fixed`; the name varies in
// length and is kept in `name`, so fixed.FileName must not be read.
struct Entry {
  FILE_BOTH_DIR_INFORMATION fixed;
  std::u16string name;
};

// Share mode 7 is read, write and delete together, so this handle keeps no other open out.
// CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
HANDLE OpenDir(const std::u16string& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// One query: the status and the entries it returned.
NTSTATUS Query(HANDLE dir, ULONG size, bool restart, std::vector<Entry>* out) {
  // The fill is not zero, so a field the call leaves unwritten shows up as garbage instead of
  // passing for a valid 0, such as a final NextEntryOffset.
  std::vector<unsigned char> buf(size, 0xCC);
  IO_STATUS_BLOCK io{};
  const NTSTATUS s = NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, buf.data(), size,
                                          FileBothDirectoryInformation, FALSE, nullptr, restart);
  // On any other status `out` stays untouched and the buffer is not parsed.
  if (s != STATUS_SUCCESS) return s;
  EXPECT_LE(io.Information, size);
  for (ULONG at = 0;;) {
    Entry e;
    // Copied rather than cast: the last entry may end before sizeof the structure, so only the
    // part ahead of FileName is known to be there.
    std::memcpy(&e.fixed, &buf[at], offsetof(FILE_BOTH_DIR_INFORMATION, FileName));
    // Entries hold 64-bit times and therefore have to start on 8-byte boundaries.
    EXPECT_EQ(at % 8, 0u);
    // FileNameLength counts bytes, not characters: "file" gives 8, hence 4 units.
    e.name.resize(e.fixed.FileNameLength / 2);
    std::memcpy(e.name.data(), &buf[at + offsetof(FILE_BOTH_DIR_INFORMATION, FileName)], e.fixed.FileNameLength);
    // The name has to end within the bytes the call reported as written, not merely within the
    // buffer.
    EXPECT_LE(at + offsetof(FILE_BOTH_DIR_INFORMATION, FileName) + e.fixed.FileNameLength, io.Information);
    out->push_back(e);
    // Zero marks the last entry. Any other value is a distance from the start of this entry, not
    // from the start of the buffer.
    if (!e.fixed.NextEntryOffset) break;
    at += e.fixed.NextEntryOffset;
  }
  return s;
}

// Every entry, by repeated queries of `size` bytes.
std::map<std::u16string, Entry> ListAll(HANDLE dir, ULONG size) {
  std::map<std::u16string, Entry> all;
  std::vector<Entry> batch;
  bool restart = true;
  // The bound ends the loop even if the end of the listing is never reported.
  for (int guard = 0; guard < 100000; ++guard) {
    batch.clear();
    const NTSTATUS s = Query(dir, size, restart, &batch);
    // Restarting on later queries too would return the first batch over and over.
    restart = false;
    if (s == STATUS_NO_MORE_FILES) break;
    EXPECT_EQ(s, STATUS_SUCCESS);
    // EXPECT_EQ does not leave the function, so a failing status has to end the loop here.
    if (s != STATUS_SUCCESS) break;
    // emplace reports false for a name already present, which catches entries delivered twice
    // across two batches.
    for (Entry& e : batch) EXPECT_TRUE(all.emplace(e.name, e).second) << plat::Utf16ToUtf8(e.name) << " twice";
  }
  return all;
}

TEST(DirQuery, ListsAddressableNamesWithTheirAttributes) {
  TempDir dir;
  // Resolves links in the temporary path itself, so that D: is mapped to the real folder.
  const std::string d = fs::canonical(dir.Posix()).string();
  DrivesSetting drives("C=/,D=" + d);
  std::ofstream(d + "/file") << "12345";
  fs::create_directory(d + "/sub");
  std::ofstream(d + "/.hidden") << "";
  fs::create_symlink("file", d + "/link");
  std::ofstream(d + "/caf\xC3\xA9") << "";
  // Names Linux allows and Windows does not: listed in their Windows form.
  for (const char* name : {"back\\slash", "star*", "q?", "quote\"", "lt<", "gt>", "pipe|", "ctl\x01", "del\x7F",
                           "...", "....", "a:b:c"})
    std::ofstream(d + "/" + name) << "";
  // Names with no Windows form: left out.
  for (const char* none : {"bad\xFF" "utf8", "img\xEF\x80\xBF"})
    std::ofstream(d + "/" + none) << "";
  // Access time comes first, then write time. The nanoseconds are multiples of 100, so they
  // convert to 100 ns units without rounding.
  const struct timespec times[2] = {{1500000000, 123456700}, {1600000000, 987654300}};
  ASSERT_EQ(utimensat(AT_FDCWD, (d + "/file").c_str(), times, 0), 0);

  const HANDLE h = OpenDir(u"D:\\");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A buffer that holds about one entry lists the same as a large one.
  for (ULONG size : {130u, 0x4000u}) {
    // With 130 bytes, 94 go to the fixed part and 36 remain for the name, enough for 18 units. The
    // longest name here has 10, and a second entry never fits.
    const auto all = ListAll(h, size);
    std::set<std::u16string> names;
    for (const auto& [n, e] : all) names.insert(n);
    // A character Windows forbids is listed as 0xF000 plus its code: '*' is 0x2A and becomes
    // U+F02A, byte 0x01 becomes U+F001. DEL (0x7F) is allowed in Windows names and stays as it is.
    EXPECT_EQ(names, (std::set<std::u16string>{u".", u"..", u"file", u"sub", u".hidden", u"link", u"caf\u00e9",
                                               u"back\uF05Cslash", u"star\uF02A", u"q\uF03F", u"quote\uF022",
                                               u"lt\uF03C", u"gt\uF03E", u"pipe\uF07C", u"ctl\uF001", u"del\x7F",
                                               u"...", u"....", u"a\uF03Ab\uF03Ac"}))
        << size;
    // The lookups below use at(), which throws on a missing name, so they run only for a complete
    // listing.
    if (names.size() != 19) continue;
    const auto& f = all.at(u"file").fixed;
    EXPECT_EQ(f.FileAttributes, static_cast<ULONG>(FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(f.EndOfFile.QuadPart, 5);
    // The first number is the span from 1601 to 1970 in 100 ns units; 1600000000.9876543 s adds
    // 16000000009876543 of them.
    EXPECT_EQ(f.LastWriteTime.QuadPart, 116444736000000000LL + 16000000009876543LL);
    EXPECT_EQ(f.LastAccessTime.QuadPart, 116444736000000000LL + 15000000001234567LL);
    EXPECT_EQ(f.EaSize, 0u);
    EXPECT_EQ(all.at(u"sub").fixed.FileAttributes, static_cast<ULONG>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(all.at(u".hidden").fixed.FileAttributes, static_cast<ULONG>(FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(all.at(u"link").fixed.FileAttributes, static_cast<ULONG>(FILE_ATTRIBUTE_REPARSE_POINT));
    // For a reparse point EaSize carries the reparse tag; for the plain file above it is 0.
    EXPECT_EQ(all.at(u"link").fixed.EaSize, IO_REPARSE_TAG_SYMLINK);
    EXPECT_EQ(all.at(u".").fixed.FileAttributes, static_cast<ULONG>(FILE_ATTRIBUTE_DIRECTORY));
  }
  // The class with the POSIX status marks each name it leaves out by an
  // entry with no name and no kind, once.
  for (ULONG size : {200u, 0x4000u}) {
    size_t leftOut = 0, listed = 0;
    bool restart = true;
    for (int guard = 0; guard < 1000; ++guard) {
      std::vector<unsigned char> buf(size);
      IO_STATUS_BLOCK io{};
      const NTSTATUS s = NtQueryDirectoryFile(h, nullptr, nullptr, nullptr, &io, buf.data(), size,
                                              FileBothDirectoryPosixInformation, FALSE, nullptr, restart);
      restart = false;
      if (s == STATUS_NO_MORE_FILES) break;
      ASSERT_EQ(s, STATUS_SUCCESS);
      for (ULONG at = 0;;) {
        FILE_BOTH_DIR_INFORMATION e;
        std::memcpy(&e, &buf[at], offsetof(FILE_BOTH_DIR_INFORMATION, FileName));
        ULONG mode;
        // The entry is marked by a zero mode because the mode of a real file includes its type
        // bits and so is not zero.
        std::memcpy(&mode, &buf[at + offsetof(FILE_BOTH_DIR_POSIX_INFORMATION, Mode)], sizeof mode);
        if (mode == 0) {
          ++leftOut;
          EXPECT_EQ(e.FileNameLength, 0u);
        } else {
          ++listed;
        }
        if (!e.NextEntryOffset) break;
        at += e.NextEntryOffset;
      }
    }
    // The two are the name that is not valid UTF-8 and the one that already holds U+F03F, which is
    // the form '?' is listed under.
    EXPECT_EQ(leftOut, 2u) << size;
    EXPECT_EQ(listed, 19u) << size;
  }
  CloseHandle(h);
}

// Stored DOS bits and creation time reach the entries of a file and a
// directory, and the attributes of the drive's root itself; a link to a
// file with stored bits shows none (nothing is followed).
TEST(DirQuery, StoredBitsReachEntriesAndTheRoot) {
  TempDir dir;
  const std::string d = fs::canonical(dir.Posix()).string();
  // Stored bits need user extended attributes, which some file systems lack; there the test is
  // skipped rather than failed.
  if (setxattr(d.c_str(), "user.kro.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
  DrivesSetting drives("C=/,D=" + d);
  std::ofstream(d + "/file") << "";
  fs::create_directory(d + "/sub");
  fs::create_symlink("file", d + "/link");
  struct Stored {
    const char16_t* path;
    DWORD bits;
  };
  for (const Stored& s : {Stored{u"D:\\file", FILE_ATTRIBUTE_SYSTEM}, Stored{u"D:\\sub", FILE_ATTRIBUTE_ARCHIVE},
                          Stored{u"D:\\", FILE_ATTRIBUTE_TEMPORARY}}) {
    const HANDLE h = CreateFileW(s.path, FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << plat::Utf16ToUtf8(s.path);
    // Times left at 0 are not changed, so only the creation time and the bits are set.
    FILE_BASIC_INFO b{};
    b.CreationTime.QuadPart = 130000000000000000LL;
    b.FileAttributes = s.bits;
    EXPECT_TRUE(SetFileInformationByHandle(h, FileBasicInfo, &b, sizeof b)) << GetLastError();
    CloseHandle(h);
  }
  const HANDLE h = OpenDir(u"D:\\");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const auto all = ListAll(h, 0x4000);
  CloseHandle(h);
  // The five are ".", "..", "file", "sub" and "link". Stopping here keeps the at() calls below
  // from throwing.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.at(u"file").fixed.FileAttributes, static_cast<ULONG>(FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(all.at(u"file").fixed.CreationTime.QuadPart, 130000000000000000LL);
  // Only ARCHIVE was stored; the directory bit comes from the kind of the file and is added to it.
  EXPECT_EQ(all.at(u"sub").fixed.FileAttributes, static_cast<ULONG>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(all.at(u"sub").fixed.CreationTime.QuadPart, 130000000000000000LL);
  EXPECT_EQ(all.at(u"link").fixed.FileAttributes, static_cast<ULONG>(FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_NE(all.at(u"link").fixed.CreationTime.QuadPart, 130000000000000000LL);
  // The same through the attributes of a name, the root's included.
  EXPECT_EQ(GetFileAttributesW(u"D:\\file"), static_cast<DWORD>(FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(GetFileAttributesW(u"D:\\sub"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(GetFileAttributesW(u"D:\\"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY));
}

TEST(DirQuery, ShortBuffersLoseNothing) {
  TempDir dir;
  const std::string d = fs::canonical(dir.Posix()).string();
  DrivesSetting drives("C=/,D=" + d);
  const std::string longName(200, 'n');
  std::ofstream(d + "/" + longName) << "";
  const HANDLE h = OpenDir(u"D:\\");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);

  std::vector<Entry> got;
  // Below the fixed part of one entry: refused outright.
  EXPECT_EQ(Query(h, 64, true, &got), STATUS_INFO_LENGTH_MISMATCH);
  // Room for "." or ".." but not the long name: the query that meets the
  // long name reports the overflow and keeps it for a larger buffer.
  std::multiset<std::u16string> seen;
  bool overflowed = false;
  // The order of a directory is not defined, so the long name may turn up in the first, second or
  // third query. "." needs 96 bytes and ".." 98, while the long name needs 94 + 400 = 494.
  for (int i = 0; i < 10 && !overflowed; ++i) {
    got.clear();
    const NTSTATUS s = Query(h, 120, i == 0, &got);
    overflowed = s == STATUS_BUFFER_OVERFLOW;
    if (!overflowed) {
      ASSERT_EQ(s, STATUS_SUCCESS);
    }
    for (auto& e : got) seen.insert(e.name);
  }
  EXPECT_TRUE(overflowed);
  for (NTSTATUS s = STATUS_SUCCESS; s == STATUS_SUCCESS;) {
    got.clear();
    // No restart: the entry that overflowed has to come back now, along with what follows it, and
    // nothing already delivered may be repeated.
    s = Query(h, 1024, false, &got);
    if (s != STATUS_SUCCESS) {
      EXPECT_EQ(s, STATUS_NO_MORE_FILES);
    }
    for (auto& e : got) seen.insert(e.name);
  }
  // A multiset also compares how often a name was seen, so a repeated entry fails as surely as a
  // lost one.
  EXPECT_EQ(seen, (std::multiset<std::u16string>{u".", u"..", std::u16string(longName.begin(), longName.end())}));
  // Events, APCs and name filters are not built.
  IO_STATUS_BLOCK io;
  char buf[512];
  // Both lengths are in bytes, so 2 covers the single unit of "*".
  UNICODE_STRING filter{2, 2, const_cast<char16_t*>(u"*")};
  EXPECT_EQ(NtQueryDirectoryFile(h, nullptr, nullptr, nullptr, &io, buf, sizeof buf, FileBothDirectoryInformation,
                                 FALSE, &filter, TRUE),
            STATUS_NOT_SUPPORTED);
  CloseHandle(h);
}

TEST(DirQuery, TenThousandEntriesOnceEach) {
  TempDir dir;
  const std::string d = fs::canonical(dir.Posix()).string();
  DrivesSetting drives("C=/,D=" + d);
  for (int i = 0; i < 10000; ++i) {
    const int fd = open((d + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sizes run from 0 to 6 with the number in the name, so a size given to the wrong entry can be
    // noticed later.
    ASSERT_EQ(write(fd, "xxxxxx", static_cast<size_t>(i % 7)), i % 7);
    close(fd);
  }
  const HANDLE h = OpenDir(u"D:\\");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const auto all = ListAll(h, 0x4000);
  // The 10000 files plus "." and "..".
  EXPECT_EQ(all.size(), 10002u);
  // A buffer that takes several batches of the directory per call, so that
  // a call also stops inside a later batch than its first.
  EXPECT_EQ(ListAll(h, 300000).size(), 10002u);
  // Samples 11 files; since 997 % 7 is 3, their sizes differ from one to the next, as with f997,
  // which has 3 bytes.
  for (int i = 0; i < 10000; i += 997) {
    const std::string n = "f" + std::to_string(i);
    const auto it = all.find(std::u16string(n.begin(), n.end()));
    ASSERT_NE(it, all.end()) << n;
    EXPECT_EQ(it->second.fixed.EndOfFile.QuadPart, i % 7);
  }
  CloseHandle(h);
}

TEST(DirQuery, LogicalDrivesFollowTheTable) {
  DrivesSetting drives("C=/,D=/tmp,Z=/");
  // Bit 0 stands for A, so C, D and Z are bits 2, 3 and 25. C and Z share a folder and still count
  // as two drives.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 25));
}

}  // namespace
