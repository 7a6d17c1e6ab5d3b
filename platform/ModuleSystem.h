// The system's own modules ("ntdll.dll", "kernel32.dll", ...) and the
// version answers they give.
//
// Code written for Windows finds optional entry points with
// GetModuleHandleW / LoadLibraryExW and GetProcAddress. Here those names
// resolve to built-in modules whose exports are the functions this layer
// offers; an entry point it does not offer is missing (ERROR_PROC_NOT_FOUND),
// exactly as on a system that lacks it.
//
// Version: the system answers as one current Windows release, from
// kSystemVersion, so only the modern code paths ever run: every "at least
// version X" test up to 10.0 is true, and no probe ever finds a
// compatibility answer (RtlGetVersion and RtlVerifyVersionInfo agree).
#pragma once

#include "platform/WinTypes.h"

#include <string_view>

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284);

#define VER_MINORVERSION 0x0000001
#define VER_MAJORVERSION 0x0000002
#define VER_BUILDNUMBER 0x0000004
#define VER_PLATFORMID 0x0000008
#define VER_SERVICEPACKMINOR 0x0000010
#define VER_SERVICEPACKMAJOR 0x0000020
#define VER_SUITENAME 0x0000040
#define VER_PRODUCT_TYPE 0x0000080

#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
#define VER_AND 6
#define VER_OR 7

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 0x1
#define VER_NT_SERVER 0x3

#define STATUS_REVISION_MISMATCH ((NTSTATUS)0xC0000059L)

// Fills the fields that dwOSVersionInfoSize covers (276: OSVERSIONINFOW,
// 284: OSVERSIONINFOEXW); STATUS_INVALID_PARAMETER for any other size.
NTSTATUS RtlGetVersion(OSVERSIONINFOW* info);
// STATUS_SUCCESS when the system meets every condition, else
// STATUS_REVISION_MISMATCH; STATUS_INVALID_PARAMETER for an empty type mask
// or a field without a condition. Major, minor and service-pack versions
// asked for together are compared as one number, major first, as Windows
// does (so 10.0 is "at least 6.2").
NTSTATUS RtlVerifyVersionInfo(OSVERSIONINFOEXW* info, ULONG typeMask, ULONGLONG conditionMask);
// The same as a BOOL: FALSE with ERROR_OLD_WIN_VERSION on a mismatch.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, ULONGLONG conditionMask);
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);

namespace plat {

struct SystemVersion {
  DWORD major, minor, build, platformId;
  WORD servicePackMajor, servicePackMinor, suiteMask;
  BYTE productType;
};
// Windows Server 2022 (10.0.20348), the release this system answers as.
inline constexpr SystemVersion kSystemVersion{10, 0, 20348, VER_PLATFORM_WIN32_NT, 0, 0, 0,
                                              VER_NT_SERVER};

// A built-in module by its file name ("kernel32.dll", any case, with or
// without ".dll"); null when there is none.
const struct BuiltinModule* FindBuiltinModule(std::string_view fileName);
// The module handle a built-in module is known by, and back.
HMODULE BuiltinModuleHandle(const BuiltinModule* module);
const BuiltinModule* BuiltinModuleOf(HMODULE handle);
// Its export of that name, or null.
void* BuiltinExport(const BuiltinModule* module, std::string_view name);

}  // namespace plat
