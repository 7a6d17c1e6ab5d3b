/*
 * Answers version questions through two ntdll routines looked up at run time. The minimum-version
 * test hands the wanted numbers to RtlVerifyVersionInfo and keeps no state, while the real-version
 * query asks RtlGetVersion, cross-checks the answer and caches it under a mutex for later callers.
 */
#include "base/WinVersion.h"

#include <cstring>
#include <mutex>

#include "base/NtEntryPoints.h"
#include "platform/ModuleSystem.h"

namespace {

using RtlVerifyVersionInfoFn = NTSTATUS (*)(OSVERSIONINFOEXW*, ULONG, ULONGLONG);
using RtlGetVersionFn = NTSTATUS (*)(OSVERSIONINFOW*);

// Guards the two variables below; g_real means something only once g_realKnown is true.
std::mutex g_realLock;
bool g_realKnown = false;
WindowsVersion g_real{};

}  // namespace

bool IsWindowsVersionOrGreater(DWORD major, DWORD minor, WORD servicePackMajor) {
  OSVERSIONINFOEXW info;
  std::memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = servicePackMajor;
  ULONGLONG mask = 0;
  // Major, minor and service pack are compared in that order, so 10.0 without a service pack
  // satisfies a request for 6.1 SP 1.
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  const auto verify = reinterpret_cast<RtlVerifyVersionInfoFn>(NtdllEntry(NtdllFn::RtlVerifyVersionInfo));
  if (!verify) return false;
  return verify(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) == STATUS_SUCCESS;
}

WindowsVersion GetRealWindowsVersion() {
  std::lock_guard<std::mutex> lock(g_realLock);
  if (g_realKnown) return g_real;

  OSVERSIONINFOEXW info;
  std::memset(&info, 0, sizeof(info));
  // The extended size makes RtlGetVersion fill in wServicePackMajor as well.
  info.dwOSVersionInfoSize = sizeof(info);
  const auto get = reinterpret_cast<RtlGetVersionFn>(NtdllEntry(NtdllFn::RtlGetVersion));
  // A failure yields all zeros and is not cached.
  if (!get || get(reinterpret_cast<OSVERSIONINFOW*>(&info)) != STATUS_SUCCESS) return WindowsVersion{};
  const WindowsVersion v{info.dwMajorVersion, info.dwMinorVersion, info.wServicePackMajor, info.dwBuildNumber};

  const auto verify = reinterpret_cast<RtlVerifyVersionInfoFn>(NtdllEntry(NtdllFn::RtlVerifyVersionInfo));
  if (!verify) return v;
  ULONGLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_EQUAL);
  mask = VerSetConditionMask(mask, VER_BUILDNUMBER, VER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_EQUAL);
  // Only this status counts as a contradiction; after any other the answer is kept.
  if (verify(&info, VER_MAJORVERSION | VER_BUILDNUMBER | VER_SERVICEPACKMAJOR, mask) == STATUS_REVISION_MISMATCH)
    return v;
  g_real = v;
  g_realKnown = true;
  return v;
}
