// System functions resolved by name at run time, once per process, in two
// tables: one over "ntdll.dll" and one over "kernel32.dll". A function the
// system lacks leaves its entry null.
//
// Each table is filled under a state word (0 not filled, 1 being filled,
// 2 filled); entries are atomics, published before the state says 2, so
// readers on any thread see either null or the resolved address.
#pragma once

#include "platform/NtEntry.h"
#include "platform/WinTypes.h"

enum class NtdllFn : int {
  RtlEnterCriticalSection,
  RtlLeaveCriticalSection,
  NtQueryInformationProcess,
  NtQueryVolumeInformationFile,
  NtQueryObject,
  RtlNtStatusToDosError,
  RtlCompareUnicodeString,
  RtlGetVersion,
  RtlVerifyVersionInfo,
  NtCreateFile,
  NtOpenFile,
  NtCancelIoFile,
  NtClose,
  NtCreateKeyedEvent,
  NtOpenKeyedEvent,
  NtReleaseKeyedEvent,
  NtWaitForKeyedEvent,
  NtSetInformationFile,
  NtQueryInformationFile,
  NtQueryDirectoryFile,
  Count
};

enum class Kernel32Fn : int {
  OpenConsoleW,
  DuplicateConsoleHandle,
  CloseConsoleHandle,
  InvalidateConsoleDIBits,
  VerifyConsoleIoHandle,
  GetProcessId,
  CompareStringOrdinal,
  Count
};

// Fill the table if it is not filled yet.
void LoadNtdllEntryPoints();
void LoadKernel32EntryPoints();

// The entry's address (filling the table first), null when missing.
void* NtdllEntry(NtdllFn fn);
void* Kernel32Entry(Kernel32Fn fn);

// Forwarders through the ntdll table, in their own namespace (the platform
// itself defines functions of these names).
namespace Ntdll {

// STATUS_NOT_IMPLEMENTED when the entry is missing.
NTSTATUS NtQueryVolumeInformationFile(HANDLE file, PIO_STATUS_BLOCK status, PVOID buffer, ULONG length,
                                      FS_INFORMATION_CLASS infoClass);

// ERROR_MR_MID_NOT_FOUND when the entry is missing (no mapping known).
ULONG RtlNtStatusToDosError(NTSTATUS status);

}  // namespace Ntdll
