/*
 * Checks how drive letters, volume names and file object names follow from a configured table of
 * drives, and what an event query reports. The drive tests first put a DrivesSetting in place,
 * then compare the answers with names numbered by the table's order. Handles of other kinds,
 * closed handles and unknown drives must fail with their own error or status. The event test needs
 * no drive table.
 */
#include "platform/VolumeQuery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/Event.h"
#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/NtEntry.h"
#include "platform/Pipe.h"
#include "tests/platform/PathTestUtil.h"

namespace {

std::u16string List(const WCHAR* p) {
  std::u16string out;
  for (; *p; p += std::u16string_view(p).size() + 1) out += std::u16string(p) + u"|";
  return out;
}

// The name NtQueryObject gives a handle, or the status it fails with.
std::u16string ObjectName(HANDLE h, NTSTATUS* status) {
  alignas(8) unsigned char buf[4096];
  ULONG needed = 0;
  *status = NtQueryObject(h, ObjectNameInformation, buf, sizeof buf, &needed);
  if (*status != STATUS_SUCCESS) return {};
  const auto* us = reinterpret_cast<const UNICODE_STRING*>(buf);
  // Length counts bytes, not characters, so it is halved for the two-byte units.
  return std::u16string(us->Buffer, us->Length / 2);
}

TEST(VolumeQuery, DrivesAndVolumesComeFromTheDriveTable) {
  TempDir tmp;
  DrivesSetting drives("D=" + tmp.Posix() + ",C=/");
  WCHAR buf[256];
  // Two strings of three characters and a null each make 8; the list's closing null is not counted
  // on success.
  ASSERT_EQ(GetLogicalDriveStringsW(256, buf), 8u);
  EXPECT_EQ(List(buf), u"C:\\|D:\\|");
  // A buffer of 8 lacks room for that closing null, so the result is the size needed, 9, rather
  // than the 8 written.
  EXPECT_EQ(GetLogicalDriveStringsW(8, buf), 9u);

  // The table's order numbers the devices and volumes.
  struct Case {
    const char16_t* name;
    const char16_t* device;
  } cases[] = {
      {u"D:", u"\\Device\\HarddiskVolume1"},
      {u"c:", u"\\Device\\HarddiskVolume2"},
      {u"Volume{6b726f00-0000-0000-0000-000000000002}", u"\\Device\\HarddiskVolume2"},
  };
  for (const Case& c : cases) {
    ASSERT_GT(QueryDosDeviceW(c.name, buf, 256), 0u);
    EXPECT_EQ(std::u16string(buf), c.device);
  }
  EXPECT_EQ(QueryDosDeviceW(u"E:", buf, 256), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Enumeration through a real handle.
  std::u16string volumes;
  HANDLE find = FindFirstVolumeW(buf, 256);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // FindFirstVolumeW has already filled buf with the first volume, so the body runs before the
  // first FindNextVolumeW.
  do {
    volumes += std::u16string(buf) + u"|";
    WCHAR paths[16];
    DWORD needed = 0;
    ASSERT_TRUE(GetVolumePathNamesForVolumeNameW(buf, paths, 16, &needed));
    volumes += List(paths);
  } while (FindNextVolumeW(find, buf, 256));
  // This reads the error of the call that ended the loop, so nothing may come between.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_EQ(volumes,
            u"\\\\?\\Volume{6b726f00-0000-0000-0000-000000000001}\\|D:\\|"
            u"\\\\?\\Volume{6b726f00-0000-0000-0000-000000000002}\\|C:\\|");
  EXPECT_TRUE(FindVolumeClose(find));
  EXPECT_FALSE(FindVolumeClose(find));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Another kind of handle is no enumeration.
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  EXPECT_FALSE(FindNextVolumeW(r, buf, 256));
  EXPECT_FALSE(FindVolumeClose(r));
  CloseHandle(r);
  CloseHandle(w);
}

TEST(VolumeQuery, ObjectNamesUseTheFilesDriveAndNeverShowOtherPaths) {
  TempDir tmp;
  const int fd = open(tmp.Posix("x").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  HANDLE h = plat::FileObject::Insert(fd);
  NTSTATUS status = 0;
  {
    // Both drives hold the file, since / is above the temporary directory. The deeper root wins
    // although it is listed second, hence volume 2 and a name of just \x.
    DrivesSetting drives("C=/,D=" + tmp.Posix());
    EXPECT_EQ(ObjectName(h, &status), u"\\Device\\HarddiskVolume2\\x");
  }
  {
    // On no drive: no name at all, and nothing of the host's path.
    DrivesSetting drives("C=" + tmp.Posix() + "/sub");
    // The handle is the same as before and only the table has changed, so the name is worked out
    // at the time of the query.
    EXPECT_EQ(ObjectName(h, &status), u"");
    EXPECT_EQ(status, STATUS_OBJECT_PATH_NOT_FOUND);
  }
  CloseHandle(h);
}

TEST(NtQueryEvent, TellsAutoFromManualResetAndOtherObjects) {
  HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  struct Case {
    HANDLE h;
    NTSTATUS status;
    EVENT_TYPE type;
    LONG state;
  } cases[] = {
      {manual, STATUS_SUCCESS, NotificationEvent, 1},
      {automatic, STATUS_SUCCESS, SynchronizationEvent, 0},
      {r, STATUS_OBJECT_TYPE_MISMATCH, NotificationEvent, 0},
      {reinterpret_cast<HANDLE>(0x7777000000000004ull), STATUS_INVALID_HANDLE, NotificationEvent, 0},
  };
  // Type and state are compared on success only; in the failing cases those two columns are
  // fillers.
  for (const Case& c : cases) {
    EVENT_BASIC_INFORMATION info{};
    EXPECT_EQ(NtQueryEvent(c.h, EventBasicInformation, &info, sizeof info, nullptr), c.status);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(info.EventType, c.type);
      EXPECT_EQ(info.EventState, c.state);
    }
  }
  CloseHandle(manual);
  CloseHandle(automatic);
  CloseHandle(r);
  CloseHandle(w);
}

}  // namespace
