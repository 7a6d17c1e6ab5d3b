/*
 * Answers for the system's own modules from fixed tables, and for the system version from the
 * constants in kSystemVersion. A lookup goes from a module name to its record, whose address
 * serves as the handle, and from there to an export's address. The version calls build a fresh
 * record each time and either copy it out or test it against the caller's wanted values.
 * Conditions travel in a 64-bit mask of three-bit slots, which VerSetConditionMask writes and
 * RtlVerifyVersionInfo reads, so both must place the slots alike.
 */
#include "platform/ModuleSystem.h"

#include "platform/CaseMap.h"
#include "platform/File.h"
#include "platform/FileQuery.h"
#include "platform/LastError.h"
#include "platform/NtEntry.h"
#include "platform/NtStatus.h"
#include "platform/Pipe.h"
#include "platform/ProcThreadAttribute.h"
#include "platform/Time.h"

#include <cstring>

namespace plat {

struct BuiltinExportEntry {
  const char* name;
  void* address;
};

struct BuiltinModule {
  const char* name;  // without ".dll", lower case
  const BuiltinExportEntry* exports;
  size_t count;
};

namespace {

// Goes through reinterpret_cast because a function pointer does not convert to void* by itself;
// GetProcAddress casts the result back to a function pointer.
template <class F>
void* Address(F* function) {
  return reinterpret_cast<void*>(function);
}

const BuiltinExportEntry kNtdll[] = {
    {"NtQueryObject", Address(&NtQueryObject)},
    {"NtQueryVolumeInformationFile", Address(&NtQueryVolumeInformationFile)},
    {"RtlEnterCriticalSection", Address(&RtlEnterCriticalSection)},
    {"RtlGetVersion", Address(&RtlGetVersion)},
    {"RtlLeaveCriticalSection", Address(&RtlLeaveCriticalSection)},
    {"RtlNtStatusToDosError", Address(&RtlNtStatusToDosError)},
    {"RtlVerifyVersionInfo", Address(&RtlVerifyVersionInfo)},
};

const BuiltinExportEntry kKernel32[] = {
    {"CancelIoEx", Address(&CancelIoEx)},
    {"DeleteProcThreadAttributeList", Address(&DeleteProcThreadAttributeList)},
    {"GetFileInformationByHandleEx", Address(&GetFileInformationByHandleEx)},
    {"GetFinalPathNameByHandleW", Address(&GetFinalPathNameByHandleW)},
    {"GetNamedPipeClientProcessId", Address(&GetNamedPipeClientProcessId)},
    {"GetSystemTimePreciseAsFileTime", Address(&GetSystemTimePreciseAsFileTime)},
    {"GetTickCount64", Address(&GetTickCount64)},
    {"InitializeProcThreadAttributeList", Address(&InitializeProcThreadAttributeList)},
    {"SetFileInformationByHandle", Address(&SetFileInformationByHandle)},
    {"UpdateProcThreadAttribute", Address(&UpdateProcThreadAttribute)},
    {"VerSetConditionMask", Address(&VerSetConditionMask)},
    {"VerifyVersionInfoW", Address(&VerifyVersionInfoW)},
};

// Their handles are the addresses of these records.
const BuiltinModule kModules[] = {
    {"ntdll", kNtdll, std::size(kNtdll)},
    {"kernel32", kKernel32, std::size(kKernel32)},
};

// Versions as one comparable number per field.
ULONGLONG FieldOf(const OSVERSIONINFOEXW& v, DWORD bit) {
  // Expects exactly one bit; a combination of bits matches no case and reads as 0.
  switch (bit) {
    case VER_MINORVERSION: return v.dwMinorVersion;
    case VER_MAJORVERSION: return v.dwMajorVersion;
    case VER_BUILDNUMBER: return v.dwBuildNumber;
    case VER_PLATFORMID: return v.dwPlatformId;
    case VER_SERVICEPACKMINOR: return v.wServicePackMinor;
    case VER_SERVICEPACKMAJOR: return v.wServicePackMajor;
    case VER_SUITENAME: return v.wSuiteMask;
    case VER_PRODUCT_TYPE: return v.wProductType;
  }
  return 0;
}

int BitIndex(DWORD bit) {
  int i = 0;
  while (bit > 1) {
    bit >>= 1;
    ++i;
  }
  return i;
}

// The slot of a field starts at three times its bit's position: for bit 0x20 that is position 5,
// so the condition sits in bits 15 to 17. A result of 0 means that no condition was set.
BYTE ConditionOf(ULONGLONG mask, DWORD bit) {
  return static_cast<BYTE>((mask >> (3 * BitIndex(bit))) & 7);
}

bool Compare(ULONGLONG system, ULONGLONG wanted, BYTE condition) {
  switch (condition) {
    case VER_EQUAL: return system == wanted;
    case VER_GREATER: return system > wanted;
    case VER_GREATER_EQUAL: return system >= wanted;
    case VER_LESS: return system < wanted;
    case VER_LESS_EQUAL: return system <= wanted;
    // AND wants each wanted bit present, OR at least one. With system 6 and wanted 3 the common
    // bits are 2, so AND fails and OR holds; with wanted 0, AND holds and OR fails.
    case VER_AND: return (system & wanted) == wanted;
    case VER_OR: return (system & wanted) != 0;
  }
  return false;
}

OSVERSIONINFOEXW SystemInfo() {
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  v.dwMajorVersion = kSystemVersion.major;
  v.dwMinorVersion = kSystemVersion.minor;
  v.dwBuildNumber = kSystemVersion.build;
  v.dwPlatformId = kSystemVersion.platformId;
  v.wServicePackMajor = kSystemVersion.servicePackMajor;
  v.wServicePackMinor = kSystemVersion.servicePackMinor;
  v.wSuiteMask = kSystemVersion.suiteMask;
  v.wProductType = kSystemVersion.productType;
  return v;
}

}  // namespace

// Expects a bare file name, with or without ".dll"; LoadLibraryExW and GetModuleHandleW cut the
// folder off first, so a full path ending in a built-in name also leads here.
const BuiltinModule* FindBuiltinModule(std::string_view fileName) {
  if (fileName.size() > 4 && plat::EqualsAsciiNoCase(fileName.substr(fileName.size() - 4), ".dll"))
    fileName.remove_suffix(4);
  for (const BuiltinModule& m : kModules)
    if (plat::EqualsAsciiNoCase(fileName, m.name)) return &m;
  return nullptr;
}

HMODULE BuiltinModuleHandle(const BuiltinModule* module) {
  return const_cast<BuiltinModule*>(module);
}

// Compares addresses and never reads through the handle, so a null or foreign handle simply yields
// null. Callers use this to tell built-in modules from loaded ones before handing the handle to
// the dynamic linker.
const BuiltinModule* BuiltinModuleOf(HMODULE handle) {
  for (const BuiltinModule& m : kModules)
    if (handle == &m) return &m;
  return nullptr;
}

// The match is exact, including case, unlike that of module names. The module must not be null.
void* BuiltinExport(const BuiltinModule* module, std::string_view name) {
  for (size_t i = 0; i < module->count; ++i)
    if (name == module->exports[i].name) return module->exports[i].address;
  return nullptr;
}

}  // namespace plat

NTSTATUS RtlGetVersion(OSVERSIONINFOW* info) {
  if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)))
    return STATUS_INVALID_PARAMETER;
  const OSVERSIONINFOEXW v = plat::SystemInfo();
  const DWORD size = info->dwOSVersionInfoSize;
  // The caller's size field is left as it was, and the copy stops at the size it states: the
  // shorter structure is the leading part of the longer one, so it receives the same fields
  // without the trailing ones.
  std::memcpy(reinterpret_cast<char*>(info) + sizeof(DWORD),
              reinterpret_cast<const char*>(&v) + sizeof(DWORD), size - sizeof(DWORD));
  return STATUS_SUCCESS;
}

NTSTATUS RtlVerifyVersionInfo(OSVERSIONINFOEXW* info, ULONG typeMask, ULONGLONG conditionMask) {
  if (!info || typeMask == 0 || (typeMask & ~0xFFu)) return STATUS_INVALID_PARAMETER;
  // Each field asked for needs a condition of its own, even a ranked one whose condition is not
  // used later.
  for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1)
    if ((typeMask & bit) && plat::ConditionOf(conditionMask, bit) == 0)
      return STATUS_INVALID_PARAMETER;
  const OSVERSIONINFOEXW system = plat::SystemInfo();

  // Major, minor, service pack major and minor: one number, compared with
  // the condition of the most significant field asked for.
  static constexpr DWORD kRanked[] = {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR,
                                      VER_SERVICEPACKMINOR};
  DWORD rankedMask = 0;
  BYTE rankedCondition = 0;
  int order = 0;  // -1, 0, 1: system below, equal to, above the wanted
  for (DWORD bit : kRanked) {
    if (!(typeMask & bit)) continue;
    if (!rankedMask) rankedCondition = plat::ConditionOf(conditionMask, bit);
    rankedMask |= bit;
    // The first field that differs decides. For a system of 10.0 and a wanted 6.1, the major
    // version sets order to 1 and the minor version is no longer looked at; comparing the fields
    // separately would fail on 0 against 1.
    if (order == 0) {
      const ULONGLONG s = plat::FieldOf(system, bit), w = plat::FieldOf(*info, bit);
      order = s < w ? -1 : (s > w ? 1 : 0);
    }
  }
  if (rankedMask) {
    bool ok;
    switch (rankedCondition) {
      case VER_EQUAL: ok = order == 0; break;
      case VER_GREATER: ok = order > 0; break;
      case VER_GREATER_EQUAL: ok = order >= 0; break;
      case VER_LESS: ok = order < 0; break;
      case VER_LESS_EQUAL: ok = order <= 0; break;
      // VER_AND and VER_OR have no meaning for an ordering, so they are refused here although
      // Compare knows them.
      default: return STATUS_INVALID_PARAMETER;
    }
    if (!ok) return STATUS_REVISION_MISMATCH;
  }
  // The remaining fields, such as build number and product type, are tested one by one, each with
  // its own condition, and all must hold.
  for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1) {
    if (!(typeMask & bit) || (rankedMask & bit)) continue;
    if (!plat::Compare(plat::FieldOf(system, bit), plat::FieldOf(*info, bit),
                       plat::ConditionOf(conditionMask, bit)))
      return STATUS_REVISION_MISMATCH;
  }
  return STATUS_SUCCESS;
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, ULONGLONG conditionMask) {
  const NTSTATUS status = RtlVerifyVersionInfo(info, typeMask, conditionMask);
  if (status == STATUS_SUCCESS) return TRUE;
  // A version that does not match gets its own code, so a caller can tell it from a malformed
  // request.
  SetLastError(status == STATUS_REVISION_MISMATCH ? ERROR_OLD_WIN_VERSION
                                                  : ERROR_BAD_ARGUMENTS);
  return FALSE;
}

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
  for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1) {
    if (!(typeMask & bit)) continue;
    const int shift = 3 * plat::BitIndex(bit);
    // The slot is cleared first, so a later call for the same field replaces its condition instead
    // of mixing the bits. Starting from 0, condition 3 for bits 1 and 2 fills the slots at shifts
    // 0 and 3, which gives 3 + 24 = 27.
    conditionMask = (conditionMask & ~(ULONGLONG{7} << shift)) |
                    (static_cast<ULONGLONG>(condition & 7) << shift);
  }
  return conditionMask;
}
