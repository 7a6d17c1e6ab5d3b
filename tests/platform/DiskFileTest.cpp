/*
 * Checks the Win32 file calls and their plat:: helpers on disk files by comparing what a handle
 * reports with what Linux then finds on disk. Tests prepare files in a TempDir with standard or
 * POSIX calls, act on them through handles, and check the result, the last error and the content
 * left behind. Many run a table of cases in order, some on one shared file, so an outcome may
 * depend on handles still open or on cases before it. Share modes bind handles that are open
 * together, which makes the order of opening and closing part of the tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/DiskFile.h"
#include "platform/Event.h"
#include "platform/File.h"
#include "platform/FileEnd.h"
#include "platform/FileQuery.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/Security.h"
#include "platform/VolumeSpace.h"
#include "platform/Wait.h"
#include "tests/platform/PathTestUtil.h"

namespace {

// The temporary stream is closed at the end of the statement, so the text has reached the file
// before the caller goes on.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A missing file reads as an empty string too, so existence has to be checked separately where it
// matters.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Shares reading only: while such a handle reads or writes, an open that wants to write is
// refused. Tests that need other share modes call CreateFileW themselves.
HANDLE Open(const std::u16string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, flags, nullptr);
}

// Moving by zero from the current position reports the file pointer and leaves it where it is.
int64_t Position(HANDLE h) {
  LARGE_INTEGER zero{}, pos{};
  EXPECT_TRUE(SetFilePointerEx(h, zero, &pos, FILE_CURRENT));
  return pos.QuadPart;
}

TEST(DiskFile, DispositionsOnMissingAndExistingFiles) {
  TempDir tmp;
  // A marker for the table, not an error code: it says that the open fails and that `failure`
  // holds the expected error.
  constexpr DWORD kFail = 0xFFFFFFFF;
  struct Case {
    DWORD disposition;
    bool exists;
    DWORD lastError;    // after the call; kFail: the call fails with `failure`
    DWORD failure;
    const char* after;  // the file's content afterwards; null: no file
  } cases[] = {
      {CREATE_NEW, false, 0, 0, ""},
      {CREATE_NEW, true, kFail, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, 0, 0, ""},
      {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, 0, ""},
      {OPEN_EXISTING, false, kFail, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, 0, 0, "old"},
      {OPEN_ALWAYS, false, 0, 0, ""},
      {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, 0, "old"},
      {TRUNCATE_EXISTING, false, kFail, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, 0, 0, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A file of its own for each case, so no case sees what another one left.
    const std::string name = "f" + std::to_string(i++);
    if (c.exists) WriteText(tmp.Posix(name), "old");
    // A stale value that a successful open has to replace too, by 0 or by ERROR_ALREADY_EXISTS.
    SetLastError(12345);
    HANDLE h = Open(tmp.Windows(name), GENERIC_READ | GENERIC_WRITE, c.disposition);
    // Taken at once, because the calls in the checks below may change the last error.
    const DWORD error = GetLastError();
    if (c.lastError == kFail) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << name;
      EXPECT_EQ(error, c.failure) << name;
    } else {
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << name << " error " << error;
      EXPECT_EQ(error, c.lastError) << name;
      EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_DISK));
      // The size the open saw is the file's size right after it, cut or not.
      LONGLONG atOpen = -1;
      LARGE_INTEGER now{};
      // For CREATE_ALWAYS on "old" both sizes are 0, not 3: the size is taken after the cut.
      EXPECT_TRUE(plat::GetFileSizeAtOpen(h, &atOpen)) << name;
      EXPECT_TRUE(GetFileSizeEx(h, &now));
      EXPECT_EQ(atOpen, now.QuadPart) << name;
      EXPECT_TRUE(CloseHandle(h));
    }
    // A failed open is checked as well: CREATE_NEW on an existing file must leave "old" in it.
    if (c.after)
      EXPECT_EQ(ReadText(tmp.Posix(name)), c.after) << name;
    else
      EXPECT_FALSE(std::filesystem::exists(tmp.Posix(name))) << name;
  }
}

// Opens beneath a directory handle stay beneath it, tell a missing file
// from a missing folder, and need a handle that names a directory.
TEST(DiskFile, OpensBeneathADirectoryHandle) {
  // Folder d holds the file f, the folder s and the link esc, which points at "out" beside d.
  // Reaching "out" through the handle of d would be an escape.
  TempDir tmp;
  ASSERT_EQ(mkdir(tmp.Posix("d").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(tmp.Posix("d/s").c_str(), 0700), 0);
  WriteText(tmp.Posix("d/f"), "inside");
  WriteText(tmp.Posix("out"), "outside");
  ASSERT_EQ(symlink(tmp.Posix("out").c_str(), tmp.Posix("d/esc").c_str()), 0);
  // Access to attributes alone is enough for a handle to serve as the base of the opens below.
  const HANDLE dir = CreateFileW(tmp.Windows("d").c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(dir, INVALID_HANDLE_VALUE);
  struct Case {
    const char16_t* relative;
    DWORD disposition;
    DWORD error;  // 0: opens
  } cases[] = {
      {u"s\\..\\f", OPEN_EXISTING, 0},
      {u"..\\out", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},  // ".." stops at the directory
      {u"esc", OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {u"missing", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {u"missing\\x", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {u"new", CREATE_NEW, 0},
      {u"bad\uF07Cname", CREATE_NEW, 0},  // "bad|name"
      // Names ".." takes away are never given to the system, whatever
      // they hold; a name that stays and cannot be converted is refused.
      {u"\x00e9t\x00e9\\s\\..\\..\\f", OPEN_EXISTING, 0},
      {u"\xD800\\..\\f", OPEN_EXISTING, 0},
      {u"s\\\xD800", OPEN_EXISTING, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    // The cases share one folder, and those with CREATE_NEW succeed only because their names are
    // not there yet.
    const HANDLE h = plat::OpenDiskFileBeneath(dir, c.relative, GENERIC_READ, 7, nullptr, c.disposition, 0);
    if (c.error == 0) {
      EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // Neither "..\out" nor the link may have led to the file outside.
  EXPECT_EQ(ReadText(tmp.Posix("out")), "outside");
  // The private character U+F07C turns back into '|' (0x7C) on disk, the reverse of how such names
  // are listed.
  EXPECT_TRUE(std::filesystem::exists(tmp.Posix("d/bad|name")));
  // Information by name answers as the open does, or leaves the path to it.
  struct ByNameCase {
    const char16_t* relative;
    // True asks about a link itself, false about what it leads to.
    bool openLink;
    plat::ByName result;
    DWORD error;  // of Failed; for Done the reparse tag
  } byName[] = {
      {u"s\\..\\f", false, plat::ByName::Done, 0},
      {u"..\\out", false, plat::ByName::Failed, ERROR_FILE_NOT_FOUND},
      {u"esc", false, plat::ByName::OpenIt, 0},  // a link to follow: the open decides (and refuses)
      {u"esc", true, plat::ByName::Done, IO_REPARSE_TAG_SYMLINK},
      {u"missing", false, plat::ByName::Failed, ERROR_FILE_NOT_FOUND},
      {u"missing\\x", false, plat::ByName::Failed, ERROR_PATH_NOT_FOUND},
      {u"esc\\x", false, plat::ByName::OpenIt, 0},
      {u"", false, plat::ByName::OpenIt, 0},
  };
  for (const ByNameCase& c : byName) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    SetLastError(0);
    // Unlike an open this hands out no handle, so there is nothing to close in any of the three
    // outcomes.
    const plat::ByName r = plat::QueryInformationBeneath(dir, c.relative, c.openLink, &info, &basic, &tag);
    EXPECT_EQ(r, c.result) << plat::Utf16ToUtf8(c.relative);
    if (r == plat::ByName::Failed) {
      EXPECT_EQ(GetLastError(), c.error) << plat::Utf16ToUtf8(c.relative);
    } else if (r == plat::ByName::Done) {
      // An ordinary file has tag 0; only the link asked about as itself carries the symlink tag.
      EXPECT_EQ(tag.ReparseTag, c.error) << plat::Utf16ToUtf8(c.relative);
    }
  }
  // The drive type of a folder beneath it: unknown where the folder cannot
  // be reached from there.
  EXPECT_EQ(plat::DriveTypeBeneath(dir, u""), static_cast<UINT>(DRIVE_FIXED));
  EXPECT_EQ(plat::DriveTypeBeneath(dir, u"s"), static_cast<UINT>(DRIVE_FIXED));
  EXPECT_EQ(plat::DriveTypeBeneath(dir, u"missing"), static_cast<UINT>(DRIVE_UNKNOWN));
  // The folder's link leads outside it, so its target counts as out of reach just like a missing
  // name.
  EXPECT_EQ(plat::DriveTypeBeneath(dir, u"esc"), static_cast<UINT>(DRIVE_UNKNOWN));
  // A handle of a file is no directory to open beneath, whatever is asked.
  const HANDLE file = CreateFileW(tmp.Windows("d/f").c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The empty path would name the base itself and OPEN_ALWAYS might create "x"; both must fail
  // because the base is a file.
  for (const auto& [relative, disposition] : {std::pair<const char16_t*, DWORD>{u"", OPEN_EXISTING}, {u"x", OPEN_ALWAYS}}) {
    EXPECT_EQ(plat::OpenDiskFileBeneath(file, relative, GENERIC_READ, 7, nullptr, disposition, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  }
  CloseHandle(file);
  CloseHandle(dir);
}

TEST(DiskFile, RefusesWhatItCannotHonour) {
  TempDir tmp;
  WriteText(tmp.Posix("f"), "data");
  std::filesystem::create_directory(tmp.Posix("dir"));
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  // The descriptor is valid but empty. It matters only where the open may create a file:
  // OPEN_ALWAYS on the missing "g" is refused, OPEN_EXISTING on "f" is not.
  SECURITY_ATTRIBUTES withSd{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};
  // Has no descriptor, only the inherit flag, which does not stand in the way of an open.
  SECURITY_ATTRIBUTES inheritOnly{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  struct Case {
    const char* what;
    std::u16string path;
    DWORD access, share, disposition, flags;
    SECURITY_ATTRIBUTES* sa;
    DWORD error;  // 0: opens
  } cases[] = {
      {"missing folder", tmp.Windows("none/f"), GENERIC_READ, 0, OPEN_EXISTING, 0, nullptr, ERROR_PATH_NOT_FOUND},
      {"file as folder", tmp.Windows("f/x"), GENERIC_READ, 0, OPEN_EXISTING, 0, nullptr, ERROR_PATH_NOT_FOUND},
      {"unknown drive", u"Q:\\f", GENERIC_READ, 0, OPEN_EXISTING, 0, nullptr, ERROR_PATH_NOT_FOUND},
      {"directory", tmp.Windows("dir"), GENERIC_READ, 0, OPEN_EXISTING, 0, nullptr, ERROR_ACCESS_DENIED},
      {"directory, backup", tmp.Windows("dir"), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
       FILE_FLAG_BACKUP_SEMANTICS, nullptr, 0},
      {"directory, open always", tmp.Windows("dir"), GENERIC_READ, 0, OPEN_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS,
       nullptr, 0},
      {"directory replaced", tmp.Windows("dir"), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS,
       nullptr, ERROR_ACCESS_DENIED},
      {"directory created anew", tmp.Windows("dir"), GENERIC_READ, 0, CREATE_NEW, FILE_FLAG_BACKUP_SEMANTICS,
       nullptr, ERROR_FILE_EXISTS},
      {"truncate, read only", tmp.Windows("f"), GENERIC_READ, 0, TRUNCATE_EXISTING, 0, nullptr,
       ERROR_INVALID_PARAMETER},
      {"bad disposition", tmp.Windows("f"), GENERIC_READ, 0, 6, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"bad share bits", tmp.Windows("f"), GENERIC_READ, 8, OPEN_EXISTING, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"no access", tmp.Windows("f"), 0, 0, OPEN_EXISTING, 0, nullptr, 0},
      {"delete on close without delete access", tmp.Windows("f"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
       0x04000000, nullptr, ERROR_INVALID_PARAMETER},
      {"system security", tmp.Windows("f"), 0x01000000, FILE_SHARE_READ, OPEN_EXISTING, 0, nullptr,
       ERROR_PRIVILEGE_NOT_HELD},
      {"hidden attribute", tmp.Windows("g"), GENERIC_WRITE, 0, CREATE_NEW, 0x2, nullptr, ERROR_NOT_SUPPORTED},
      {"descriptor, may create", tmp.Windows("g"), GENERIC_WRITE, 0, OPEN_ALWAYS, 0, &withSd, ERROR_NOT_SUPPORTED},
      {"descriptor, opens only", tmp.Windows("f"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &withSd, 0},
      {"inherit flag", tmp.Windows("f"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &inheritOnly, 0},
      // The first handle reads and shares reading only: this one may not
      // exclude its reading, nor write.
      {"no sharing", tmp.Windows("f"), GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr,
       ERROR_SHARING_VIOLATION},
      {"write while shared for reading", tmp.Windows("f"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
       OPEN_EXISTING, 0, nullptr, ERROR_SHARING_VIOLATION},
  };
  // Stays open through all the cases, and the last two get their sharing violation from it. The
  // cases on "f" that are to open therefore share reading, except "no access", which asks for no
  // data and is not bound by sharing.
  HANDLE first = Open(tmp.Windows("f"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  for (const Case& c : cases) {
    // Cleared so that an error left by the case before cannot pass for the expected one.
    SetLastError(0);
    HANDLE h = CreateFileW(c.path.c_str(), c.access, c.share, c.sa, c.disposition, c.flags, nullptr);
    if (c.error) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
      EXPECT_EQ(GetLastError(), c.error) << c.what;
    } else {
      EXPECT_NE(h, INVALID_HANDLE_VALUE) << c.what << " error " << GetLastError();
      CloseHandle(h);
    }
  }
  CloseHandle(first);
  // The refusals for "g" have to come before anything is created, or an unwanted file would be
  // left behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.Posix("g")));
  // The refused truncation and the refused writing open must not have touched the content.
  EXPECT_EQ(ReadText(tmp.Posix("f")), "data");
}

// The size an open saw stays what it was when the file grows afterwards;
// handles of other kinds have none.
TEST(DiskFile, SizeAtOpenIsTheOpensOwn) {
  TempDir tmp;
  WriteText(tmp.Posix("f"), "abc");
  const HANDLE h = Open(tmp.Windows("f"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Written past the layer with a plain stream, which its share modes do not bind; 3 bytes plus 5
  // make the 8 expected below.
  std::ofstream(tmp.Posix("f"), std::ios::binary | std::ios::app) << "grown";
  LONGLONG atOpen = -1;
  LARGE_INTEGER now{};
  EXPECT_TRUE(plat::GetFileSizeAtOpen(h, &atOpen));
  EXPECT_EQ(atOpen, 3);
  EXPECT_TRUE(GetFileSizeEx(h, &now));
  EXPECT_EQ(now.QuadPart, 8);
  CloseHandle(h);
  const HANDLE dir = Open(tmp.Windows(), GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(dir, INVALID_HANDLE_VALUE);
  SetLastError(0);
  // A directory has no size of this kind, so the call fails and gives a reason instead of
  // returning 0.
  EXPECT_FALSE(plat::GetFileSizeAtOpen(dir, &atOpen));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(dir);
}

TEST(DiskFile, DirectoryHandleServesInformationOnly) {
  TempDir tmp;
  // Without the backup flag this open would be refused with ERROR_ACCESS_DENIED, as the test of
  // refusals shows.
  HANDLE dir = Open(tmp.Windows(), GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(dir, INVALID_HANDLE_VALUE);
  FILE_STANDARD_INFO info{};
  ASSERT_TRUE(GetFileInformationByHandleEx(dir, FileStandardInfo, &info, sizeof info));
  EXPECT_TRUE(info.Directory);
  char byte;
  // Starts at 7 so that the 0 checked below must have been written by the failing ReadFile.
  DWORD n = 7;
  EXPECT_FALSE(ReadFile(dir, &byte, 1, &n, nullptr));
  EXPECT_EQ(n, 0u);
  CloseHandle(dir);
}

TEST(DiskFile, ReadWriteSeekTruncateAndFlush) {
  TempDir tmp;
  // One handle carries the file pointer through the whole first half of the test, so the steps
  // depend on their order.
  HANDLE h = Open(tmp.Windows("f"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(Position(h), 10);
  EXPECT_TRUE(FlushFileBuffers(h));

  // Reads go from the file pointer and stop only at the end.
  char buf[32] = {};
  // Four back from the end of 10 bytes is 6. The read then asks for 32 bytes and gets the 4 that
  // are left.
  EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "6789");
  // At the end a plain read succeeds with 0 bytes, whereas an overlapped one reports
  // ERROR_HANDLE_EOF.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);

  // A position before the start fails and leaves the pointer.
  LARGE_INTEGER back{};
  // The pointer stands at 10, so 11 back would be -1.
  back.QuadPart = -11;
  EXPECT_FALSE(SetFilePointerEx(h, back, nullptr, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  // Without a high half the distance is a signed 32-bit number, so -11 means backwards here as
  // well.
  EXPECT_EQ(SetFilePointer(h, -11, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(Position(h), 10);

  // Past the end and beyond 4 GiB: a low half of 0xFFFFFFFF is a position,
  // told from a failure by the cleared last error.
  LONG high = 0;  // with the high half, -1 is the low half 0xFFFFFFFF
  // A stale error that a successful call has to clear, since the return value alone looks like a
  // failure.
  SetLastError(99);
  EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(high, 0);
  EXPECT_EQ(Position(h), 0xFFFFFFFFll);
  // High half 1 and low half 0xFFFFFFFF make 0x1FFFFFFFF. The variable is also an output and
  // receives the high half of the new position.
  high = 1;
  SetLastError(99);
  EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(Position(h), 0x1FFFFFFFFll);

  // Cutting at the pointer.
  EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
  // Cuts at the pointer, so of the ten bytes "0123" remains.
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 4);
  // Closed before the next open: Open does not share writing, so it would be refused while this
  // writing handle exists.
  CloseHandle(h);
  EXPECT_EQ(ReadText(tmp.Posix("f")), "0123");

  // A handle without write access.
  HANDLE r = Open(tmp.Windows("f"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A flush needs no write access, as fsync(2) does not.
  EXPECT_TRUE(FlushFileBuffers(r));
  // Cutting changes the file and so needs write access, just as writing does.
  EXPECT_FALSE(SetEndOfFile(r));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(r);
  // A handle for information only has no data to flush.
  HANDLE a = Open(tmp.Windows("f"), FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(FlushFileBuffers(a));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(a);
  // And one without read access.
  HANDLE w = Open(tmp.Windows("f"), GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ReadFile(w, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(w);
  // None of the refused calls may have changed the file.
  EXPECT_EQ(ReadText(tmp.Posix("f")), "0123");
}

TEST(DiskFile, OverlappedTransfersUseTheirOffset) {
  TempDir tmp;
  WriteText(tmp.Posix("f"), "abcdef");
  HANDLE h = Open(tmp.Windows("f"), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Manual reset, initially unset: the event stays set once a transfer ends, so waiting inside
  // GetOverlappedResult does not use up the signal checked afterwards.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  // Three bytes from offset 2 of "abcdef" are "cde". The offset comes from here, not from the file
  // pointer.
  ov.u.s.Offset = 2;
  char buf[8] = {};
  DWORD n = 0;
  // A handle opened for overlapped I/O finishes a transfer at once where the
  // page cache serves it, else later on the layer's engine; the event tells
  // when (tests/platform/DiskIoTest.cpp covers the engines).
  if (!ReadFile(h, buf, 3, nullptr, &ov)) {
    // Pending is the only acceptable reason for a false return; anything else is a real failure.
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  }
  // Asked on both paths, because ReadFile was given no place for the count and `n` is filled only
  // here.
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(std::string(buf, n), "cde");
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  // The OVERLAPPED may be used again only because the transfer before it has finished.
  ov.u.s.Offset = 1;
  ASSERT_TRUE(WriteFile(h, "XY", 2, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING);
  // Waits on the event with a limit, so a lost completion fails the test after a minute instead of
  // hanging it. The result can then be fetched without waiting.
  ASSERT_EQ(WaitForSingleObject(event, 60000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(Position(h), 0);  // the file pointer stays
  // Offset 6 is the end of the six bytes. The failure may come from ReadFile at once or later
  // through GetOverlappedResult, and either way the last error has to be the same.
  ov.u.s.Offset = 6;
  EXPECT_FALSE(ReadFile(h, buf, 3, nullptr, &ov));
  if (GetLastError() == ERROR_IO_PENDING) {
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  CloseHandle(h);
  CloseHandle(event);
  // Two bytes written at offset 1 replace "bc".
  EXPECT_EQ(ReadText(tmp.Posix("f")), "aXYdef");
}

TEST(DiskFile, ReadOnlyAttributeMakesAReadOnlyFile) {
  TempDir tmp;
  // The attribute shapes the mode of the new file and not the rights of the handle that creates
  // it.
  HANDLE h = Open(tmp.Windows("ro"), GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "kept", 4, &n, nullptr));  // the creating handle may still write
  CloseHandle(h);
  struct stat st;
  ASSERT_EQ(stat(tmp.Posix("ro").c_str(), &st), 0);
  // No write bit may be left for owner, group or others.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(ReadText(tmp.Posix("ro")), "kept");
  if (geteuid() != 0) {  // the superuser writes to read-only files
    EXPECT_EQ(Open(tmp.Windows("ro"), GENERIC_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
}

TEST(DiskFile, LinksToNothingFailCreateAndOpenAlwaysInBoundedTime) {
  // To an exclusive create a dangling link exists, while to a plain open its target is missing.
  // Code that answers one failure by trying the other could go round for ever, so these opens have
  // to end with an error.
  TempDir tmp;
  ASSERT_EQ(mkdir(tmp.Posix("root").c_str(), 0700), 0);
  ASSERT_EQ(symlink("nothing", tmp.Posix("root/dangling").c_str()), 0);
  // This target lies outside the folder mapped as C:, unlike the relative one of "dangling", which
  // explains the different errors below.
  ASSERT_EQ(symlink(tmp.Posix("gone").c_str(), tmp.Posix("root/away").c_str()), 0);
  DrivesSetting drives("C=" + tmp.Posix("root"));
  struct Case {
    const char16_t* path;
    DWORD disposition;
    DWORD error;
  } cases[] = {
      {u"C:\\dangling", OPEN_ALWAYS, ERROR_CANT_RESOLVE_FILENAME},
      {u"C:\\dangling", CREATE_ALWAYS, ERROR_CANT_RESOLVE_FILENAME},
      {u"C:\\dangling", CREATE_NEW, ERROR_FILE_EXISTS},
      {u"C:\\dangling", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {u"C:\\away", OPEN_ALWAYS, ERROR_ACCESS_DENIED},
      {u"C:\\away", CREATE_ALWAYS, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    // CREATE_NEW fails because the link already takes the name; OPEN_EXISTING fails because the
    // target is missing.
    EXPECT_EQ(Open(c.path, GENERIC_WRITE, c.disposition), INVALID_HANDLE_VALUE) << c.disposition;
    EXPECT_EQ(GetLastError(), c.error) << c.disposition;
  }
  // Nothing was made at either end of the links.
  EXPECT_FALSE(std::filesystem::exists(tmp.Posix("root/nothing")));
  EXPECT_FALSE(std::filesystem::exists(tmp.Posix("gone")));
}

TEST(DiskFile, SpecialFilesOpenOnlyWhenAskedFor) {
  TempDir tmp;
  ASSERT_EQ(mkfifo(tmp.Posix("fifo").c_str(), 0600), 0);
  // A character device reached through a link; its target also lies outside the folder mapped as
  // C:.
  ASSERT_EQ(symlink("/dev/zero", tmp.Posix("zero").c_str()), 0);
  DrivesSetting drives("C=" + tmp.Posix());
  for (const char16_t* path : {u"C:\\fifo", u"C:\\zero"}) {
    EXPECT_EQ(Open(path, GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE) << plat::Utf16ToUtf8(path);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  plat::DiskOpenOptions any;
  any.anyType = true;
  // Nobody has the FIFO open for writing, and a plain blocking open for reading would wait for a
  // writer, so this open must not wait.
  HANDLE h = plat::OpenDiskFile(u"C:\\fifo", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, any);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The type follows what was really opened: a FIFO counts as a pipe although it was reached by a
  // disk path.
  EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_PIPE));
  CloseHandle(h);
}

TEST(DiskFile, NewFilesAreTheUsersAlone) {
  TempDir tmp;
  // With the mask at 0 the modes seen below are exactly those the layer asked for. The mask
  // belongs to the whole process, so the old one is put back after the last file is created.
  const mode_t old = umask(0);
  for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_ALWAYS}) {
    // Named after the disposition, so each of the three really creates a file.
    const std::string name = "f" + std::to_string(disposition);
    HANDLE h = Open(tmp.Windows(name), GENERIC_WRITE, disposition);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    struct stat st;
    ASSERT_EQ(stat(tmp.Posix(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << disposition;
  }
  // A caller that creates files for somebody else passes their mode.
  plat::DiskOpenOptions shared;
  // Bits for group and others appear only when the caller asks for them; 0600 above is the
  // default.
  shared.createMode = 0644;
  HANDLE h = plat::OpenDiskFile(tmp.Windows("g").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, shared);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(tmp.Posix("g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(DiskFile, WriteAtOffsetAllOnesAppends) {
  TempDir tmp;
  WriteText(tmp.Posix("log"), "first\n");
  // Handles opened with and without overlapped I/O have to treat the offset alike.
  for (DWORD flags : {DWORD(FILE_ATTRIBUTE_NORMAL), DWORD(FILE_FLAG_OVERLAPPED)}) {
    HANDLE h = Open(tmp.Windows("log"), GENERIC_WRITE, OPEN_EXISTING, flags);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    // Both halves all ones do not name a position: they ask for the write to go to the end of the
    // file, wherever that is by then.
    ov.u.s.Offset = 0xFFFFFFFFu;
    ov.u.s.OffsetHigh = 0xFFFFFFFFu;
    DWORD n = 0;
    if (!WriteFile(h, "more\n", 5, &n, &ov)) {
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
      // Only the overlapped handle may be pending; the wait makes sure the bytes are written
      // before the handle is closed.
      ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE)) << GetLastError();
    }
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(Position(h), 0);  // the file pointer stays
    CloseHandle(h);
  }
  // One line for each of the two handles, and the first text intact: neither write went to the
  // start of the file.
  EXPECT_EQ(ReadText(tmp.Posix("log")), "first\nmore\nmore\n");
}

TEST(DiskFile, DeleteOnCloseRemovesTheFileItselfUnderItsNameThen) {
  TempDir tmp;
  WriteText(tmp.Posix("a"), "a");
  HANDLE h = Open(tmp.Windows("a"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILE_DISPOSITION_INFO remove{TRUE};
  // This only marks the file; it keeps its name until the handle closes, which is why the rename
  // below still works.
  ASSERT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &remove, sizeof remove));
  // Renamed while marked, and another file takes the old name: the marked
  // file goes, the newcomer stays.
  ASSERT_EQ(rename(tmp.Posix("a").c_str(), tmp.Posix("b").c_str()), 0);
  WriteText(tmp.Posix("a"), "newcomer");
  // Closing has to find the marked file under its present name "b". Removing the name it was
  // opened by would delete the newcomer.
  CloseHandle(h);
  EXPECT_FALSE(std::filesystem::exists(tmp.Posix("b")));
  EXPECT_EQ(ReadText(tmp.Posix("a")), "newcomer");
  // A file replaced under its name by another is not removed at all.
  h = Open(tmp.Windows("a"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &remove, sizeof remove));
  ASSERT_EQ(rename(tmp.Posix("a").c_str(), tmp.Posix("c").c_str()), 0);
  // The marked file has now lost its last name. Another file then takes the name "c", so closing
  // must tell files apart by identity and not by name.
  ASSERT_EQ(unlink(tmp.Posix("c").c_str()), 0);
  WriteText(tmp.Posix("c"), "other");
  CloseHandle(h);
  EXPECT_EQ(ReadText(tmp.Posix("c")), "other");
}

TEST(DiskFile, BasicInfoRefusesWhatItCannotSet) {
  TempDir tmp;
  WriteText(tmp.Posix("f"), "x");
  HANDLE h = Open(tmp.Windows("f"), GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILE_BASIC_INFO before{};
  ASSERT_TRUE(GetFileInformationByHandleEx(h, FileBasicInfo, &before, sizeof before));
  // One hour earlier, in units of 100 ns: 10,000,000 per second times 3600. It differs from the
  // present write time, so a change would be visible.
  const LONGLONG when = before.LastWriteTime.QuadPart - 10000000LL * 3600;
  struct Case {
    // Names the case in failure messages.
    const char* what;
    LONGLONG creation, access, write, change;
    DWORD attributes;
    bool ok;
  } cases[] = {
      {"encrypted", 0, 0, when, 0, 0x4000, false},
      {"change time", 0, 0, when, when, 0, false},
      {"stop updating", 0, -1, 0, 0, 0, false},
      {"compressed", 0, 0, when, 0, 0x800, false},
      // Creation time and the DOS bits are kept in an extended attribute.
      {"creation time", when, 0, when, 0, 0, true},
      {"hidden and system", 0, 0, 0, 0, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, true},
      {"directory on a file", 0, 0, 0, 0, FILE_ATTRIBUTE_DIRECTORY, false},
      {"write time", 0, 0, when, 0, 0, true},
      {"normal", 0, 0, 0, 0, FILE_ATTRIBUTE_NORMAL, true},
      {"read-only", 0, 0, 0, 0, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, true},
  };
  // The cases share one file. Those refused with `when` as write time come before the first
  // accepted one that sets it; after that, a partly applied request would no longer show.
  for (const Case& c : cases) {
    FILE_BASIC_INFO b{};
    // A time of 0 and attributes of 0 mean "leave as it is", so each case touches only what it
    // names.
    b.CreationTime.QuadPart = c.creation;
    // A time of -1 does not name a moment: it asks that the handle stop updating that time, which
    // is refused.
    b.LastAccessTime.QuadPart = c.access;
    b.LastWriteTime.QuadPart = c.write;
    b.ChangeTime.QuadPart = c.change;
    b.FileAttributes = c.attributes;
    FILE_BASIC_INFO now{};
    // Read anew in each round, since accepted cases change the file and the first snapshot no
    // longer fits.
    ASSERT_TRUE(GetFileInformationByHandleEx(h, FileBasicInfo, &now, sizeof now));
    SetLastError(0);
    EXPECT_EQ(SetFileInformationByHandle(h, FileBasicInfo, &b, sizeof b) != FALSE, c.ok) << c.what;
    FILE_BASIC_INFO after{};
    ASSERT_TRUE(GetFileInformationByHandleEx(h, FileBasicInfo, &after, sizeof after));
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED)) << c.what;
      // Refused as a whole: not even the settable part changed.
      EXPECT_EQ(after.LastWriteTime.QuadPart, now.LastWriteTime.QuadPart) << c.what;
      EXPECT_EQ(after.FileAttributes, now.FileAttributes) << c.what;
    }
  }
  CloseHandle(h);
}

// Every open of a file binds the next one until it is closed, however many
// there are; opens of other files are not bound by it.
TEST(DiskFile, SharingHoldsUntilTheLastBindingHandleCloses) {
  TempDir tmp;
  WriteText(tmp.Posix("f"), "data");
  WriteText(tmp.Posix("g"), "data");
  // Only opens what exists, and passes the share mode through, since the outcomes here depend on
  // it.
  auto open = [&](const char* name, DWORD access, DWORD share) {
    return CreateFileW(tmp.Windows(name).c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  };
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  std::vector<HANDLE> readers;
  for (int i = 0; i < 3; ++i) {
    // The readers share reading with each other, so all three can be open together.
    readers.push_back(open("f", GENERIC_READ, FILE_SHARE_READ));
    ASSERT_NE(readers.back(), INVALID_HANDLE_VALUE);
  }
  // Writing is refused while any reader refuses to share it, and a new open
  // that refuses reading is refused while anyone reads.
  for (size_t left = readers.size(); left > 0; --left) {
    SetLastError(0);
    // The new open shares everything, but that does not help: the readers already open do not
    // share writing.
    EXPECT_EQ(open("f", GENERIC_WRITE, all), INVALID_HANDLE_VALUE) << left << " readers";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // The other direction: this open only reads, which the readers allow, but does not share the
    // reading they are doing.
    EXPECT_EQ(open("f", GENERIC_READ, FILE_SHARE_WRITE), INVALID_HANDLE_VALUE) << left << " readers";
    // Shares nothing and still opens, because the readers hold "f" and not "g".
    HANDLE other = open("g", GENERIC_WRITE, 0);
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    CloseHandle(other);
    // Closes one reader per round, so the refusals are checked with three, two and one left.
    CloseHandle(readers[left - 1]);
  }
  // Opens without sharing anything, which shows that the closed readers are forgotten and that the
  // refused opens left no binding behind.
  HANDLE writer = open("f", GENERIC_WRITE, 0);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  // Sharing everything is not enough while the writer itself shares nothing.
  EXPECT_EQ(open("f", GENERIC_READ, all), INVALID_HANDLE_VALUE);
  CloseHandle(writer);
  // Opens that move no data are bound by nothing and bind nothing.
  HANDLE attrsOnly = open("f", FILE_READ_ATTRIBUTES, 0);
  EXPECT_NE(attrsOnly, INVALID_HANDLE_VALUE);
  // Both handles share nothing and are still open together, because the first one asks only for
  // attributes.
  HANDLE reader = open("f", GENERIC_READ, 0);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
  CloseHandle(attrsOnly);
}

TEST(DiskFile, SystemFolderExists) {
  WCHAR dir[4096];
  // The count excludes the terminating null, so it can serve as the length of the view below.
  const UINT n = GetSystemDirectoryW(dir, 4096);
  ASSERT_GT(n, 0u);
  std::string posix;
  // ToPosix returns an error code, with 0 for success. The returned Windows path has to go through
  // the drive table before Linux can look it up.
  ASSERT_EQ(plat::Drives()->ToPosix(std::u16string_view(dir, n), &posix), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(posix)) << posix;
}

}  // namespace
