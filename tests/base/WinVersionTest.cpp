/*
 * Checks the version answers and the function tables. The version half asks through a runtime
 * call, a template that keeps its answer and the real version query, and expects them to agree on
 * 10.0 without a service pack. The table half looks up entry points, some present and some null,
 * and then checks that a device query made through a table entry answers like the direct call.
 */
#include "base/WinVersion.h"

#include <gtest/gtest.h>

#include "base/NtEntryPoints.h"
#include "platform/Pipe.h"
#include "platform/Handle.h"

TEST(WinVersion, AnswersAsOneCurrentRelease) {
  struct Case {
    DWORD major, minor;
    WORD sp;
    bool expected;
  };
  // Major decides first, then minor, then service pack: 5.0 SP4 is true because 10 > 5 ends the
  // comparison, while 10.0 SP1 is false because only the service pack is left to differ.
  const Case cases[] = {{5, 0, 4, true},  {5, 1, 0, true},   {5, 2, 0, true},  {6, 0, 0, true},
                        {6, 1, 1, true},  {6, 2, 0, true},   {10, 0, 0, true}, {10, 0, 1, false},
                        {10, 1, 0, false}, {11, 0, 0, false}};
  for (const Case& c : cases)
    EXPECT_EQ(IsWindowsVersionOrGreater(c.major, c.minor, c.sp), c.expected) << c.major << "." << c.minor;
  EXPECT_TRUE(IsWindowsVistaOrGreater());
  EXPECT_TRUE((IsWindowsVersionOrGreaterCached<6, 2, 0>()));
  EXPECT_FALSE((IsWindowsVersionOrGreaterCached<11, 0, 0>()));
  // Asked again: the kept answer.
  EXPECT_FALSE((IsWindowsVersionOrGreaterCached<11, 0, 0>()));

  const WindowsVersion v = GetRealWindowsVersion();
  EXPECT_EQ(v.major, 10u);
  EXPECT_EQ(v.minor, 0u);
  EXPECT_EQ(v.servicePackMajor, 0u);
  EXPECT_GT(v.build, 0u);
  const WindowsVersion again = GetRealWindowsVersion();
  EXPECT_EQ(again.build, v.build);
}

TEST(NtEntryPoints, TablesHoldWhatTheSystemExportsAndNullForTheRest) {
  for (NtdllFn fn : {NtdllFn::RtlGetVersion, NtdllFn::RtlVerifyVersionInfo, NtdllFn::RtlNtStatusToDosError,
                     NtdllFn::NtQueryVolumeInformationFile, NtdllFn::NtQueryObject, NtdllFn::RtlEnterCriticalSection,
                     NtdllFn::RtlLeaveCriticalSection})
    EXPECT_NE(NtdllEntry(fn), nullptr) << static_cast<int>(fn);
  // Functions this system does not have.
  EXPECT_EQ(NtdllEntry(NtdllFn::NtCreateKeyedEvent), nullptr);
  EXPECT_EQ(Kernel32Entry(Kernel32Fn::OpenConsoleW), nullptr);
}

TEST(NtEntryPoints, QueriesTheDeviceTypeOfAHandle) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  FILE_FS_DEVICE_INFORMATION info{};
  IO_STATUS_BLOCK iosb{};
  // The platform's own answer.
  ASSERT_EQ(NtQueryVolumeInformationFile(r, &iosb, &info, sizeof info, FileFsDeviceInformation), STATUS_SUCCESS);
  EXPECT_EQ(info.DeviceType, static_cast<ULONG>(FILE_DEVICE_NAMED_PIPE));
  // Four bytes cannot hold the structure, whose two ULONG fields take eight.
  EXPECT_EQ(NtQueryVolumeInformationFile(r, &iosb, &info, 4, FileFsDeviceInformation), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(NtQueryVolumeInformationFile(nullptr, &iosb, &info, sizeof info, FileFsDeviceInformation),
            STATUS_INVALID_HANDLE);
  // Through the table: the same answer.
  info.DeviceType = 0;
  // DeviceType was cleared first, so the value checked next has to come from this call and not
  // from the earlier query.
  EXPECT_EQ(Ntdll::NtQueryVolumeInformationFile(r, &iosb, &info, sizeof info, FileFsDeviceInformation),
            STATUS_SUCCESS);
  EXPECT_EQ(info.DeviceType, static_cast<ULONG>(FILE_DEVICE_NAMED_PIPE));
  EXPECT_EQ(Ntdll::NtQueryVolumeInformationFile(nullptr, &iosb, &info, sizeof info, FileFsDeviceInformation),
            STATUS_INVALID_HANDLE);
  CloseHandle(r);
  CloseHandle(w);
}
