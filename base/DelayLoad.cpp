/*
 * Sets up the two loaders: each constructor loads its module and then writes the function names
 * into its entries, leaving the addresses to be looked up on first use.
 */
#include "base/DelayLoad.h"

namespace {

// Same order as Kernel32Dll::Fn, since an enumerator is the index into both arrays. The assertion
// below compares only the counts, so two swapped names would compile and hand out the wrong
// function.
const char* const kKernel32Names[] = {
    "GetFinalPathNameByHandleW", "GetFileInformationByHandleEx", "SetFileInformationByHandle",
    "GetVolumeInformationByHandleW", "GetConsoleHistoryInfo", "GetConsoleScreenBufferInfoEx",
    "SetConsoleScreenBufferInfoEx", "GetCurrentConsoleFontEx", "CreateSymbolicLinkW",
    "QueryFullProcessImageNameW", "GetTickCount64", "InitializeProcThreadAttributeList",
    "UpdateProcThreadAttribute", "DeleteProcThreadAttributeList", "ReOpenFile", "OpenFileById",
    "GetSystemTimePreciseAsFileTime", "GetProductInfo", "GetNamedPipeServerProcessId",
    "GetNamedPipeServerSessionId", "GetNamedPipeClientProcessId", "GetNamedPipeClientSessionId",
    "GetNamedPipeClientComputerNameW", "IsWow64Process2",
};
static_assert(sizeof(kKernel32Names) / sizeof(kKernel32Names[0]) == Kernel32Dll::kCount);

const char* const kCrypt32Names[] = {"CryptProtectMemory", "CryptUnprotectMemory"};
static_assert(sizeof(kCrypt32Names) / sizeof(kCrypt32Names[0]) == Crypt32Dll::kCount);

}  // namespace

Kernel32Dll::Kernel32Dll() {
  Init(u"Kernel32.dll", kAlteredSearchPath | kSystemDirectory);
  for (int i = 0; i < kCount; ++i) m_entries[i].name = kKernel32Names[i];
}

Crypt32Dll::Crypt32Dll() {
  // A failed load leaves m_hDll null without a throw, and the names are still filled in.
  Init(u"Crypt32.dll", kQuiet);
  for (int i = 0; i < kCount; ++i) m_entries[i].name = kCrypt32Names[i];
}
