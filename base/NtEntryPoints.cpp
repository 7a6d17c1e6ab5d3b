/*
 * Looks up system functions by name once per process and hands out their addresses from two static
 * tables. Each accessor first runs Fill, which lets one thread do the lookups while others yield
 * until the state word reads 2, and then reads the entry at the enum value. The forwarders cast
 * that untyped address to the function's signature, or return a fixed error code when it is null.
 */
#include "base/NtEntryPoints.h"

#include <atomic>

#include "platform/Sync.h"
#include "platform/ModuleLoader.h"

namespace {

// The order must match NtdllFn, because the enum value indexes the table filled from these names.
// The assertion below compares only the counts, so two swapped names would still compile and be
// called through the wrong signature.
const char* const kNtdllNames[] = {
    "RtlEnterCriticalSection", "RtlLeaveCriticalSection", "NtQueryInformationProcess",
    "NtQueryVolumeInformationFile", "NtQueryObject", "RtlNtStatusToDosError",
    "RtlCompareUnicodeString", "RtlGetVersion", "RtlVerifyVersionInfo",
    "NtCreateFile", "NtOpenFile", "NtCancelIoFile", "NtClose", "NtCreateKeyedEvent",
    "NtOpenKeyedEvent", "NtReleaseKeyedEvent", "NtWaitForKeyedEvent", "NtSetInformationFile",
    "NtQueryInformationFile", "NtQueryDirectoryFile",
};
static_assert(sizeof(kNtdllNames) / sizeof(kNtdllNames[0]) == static_cast<size_t>(NtdllFn::Count));

const char* const kKernel32Names[] = {
    "OpenConsoleW", "DuplicateConsoleHandle", "CloseConsoleHandle", "InvalidateConsoleDIBits",
    "VerifyConsoleIoHandle", "GetProcessId", "CompareStringOrdinal",
};
static_assert(sizeof(kKernel32Names) / sizeof(kKernel32Names[0]) == static_cast<size_t>(Kernel32Fn::Count));

template <size_t N>
struct Table {
  std::atomic<int32_t> state{0};
  std::atomic<void*> entries[N] = {};
};

Table<static_cast<size_t>(NtdllFn::Count)> g_ntdll;
Table<static_cast<size_t>(Kernel32Fn::Count)> g_kernel32;

template <size_t N>
void Fill(Table<N>& t, const WCHAR* module, const char* const (&names)[N]) {
  for (;;) {
    if (t.state.load(std::memory_order_acquire) == 2) return;
    int32_t expected = 0;
    if (t.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) break;
    // A failed exchange leaves the state it saw in expected: 2 means another thread has just
    // finished, 1 that it is still filling, so this thread yields and looks again.
    if (expected == 2) return;
    SwitchToThread();
  }
  // The system modules are always there; a function the system lacks stays
  // null.
  const HMODULE h = GetModuleHandleW(module);
  for (size_t i = 0; i < N; ++i)
    t.entries[i].store(h ? reinterpret_cast<void*>(GetProcAddress(h, names[i])) : nullptr,
                       std::memory_order_relaxed);
  // Publishes the relaxed stores above: a thread whose acquire load reads 2 also sees the entries.
  t.state.exchange(2, std::memory_order_acq_rel);
}

}  // namespace

void LoadNtdllEntryPoints() { Fill(g_ntdll, u"ntdll.dll", kNtdllNames); }

void LoadKernel32EntryPoints() { Fill(g_kernel32, u"kernel32.dll", kKernel32Names); }

void* NtdllEntry(NtdllFn fn) {
  LoadNtdllEntryPoints();
  return g_ntdll.entries[static_cast<size_t>(fn)].load(std::memory_order_acquire);
}

void* Kernel32Entry(Kernel32Fn fn) {
  LoadKernel32EntryPoints();
  return g_kernel32.entries[static_cast<size_t>(fn)].load(std::memory_order_acquire);
}

namespace Ntdll {

NTSTATUS NtQueryVolumeInformationFile(HANDLE file, PIO_STATUS_BLOCK status, PVOID buffer, ULONG length,
                                      FS_INFORMATION_CLASS infoClass) {
  using Fn = NTSTATUS (*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FS_INFORMATION_CLASS);
  const auto fn = reinterpret_cast<Fn>(NtdllEntry(NtdllFn::NtQueryVolumeInformationFile));
  if (!fn) return STATUS_NOT_IMPLEMENTED;
  return fn(file, status, buffer, length, infoClass);
}

ULONG RtlNtStatusToDosError(NTSTATUS status) {
  using Fn = ULONG (*)(NTSTATUS);
  const auto fn = reinterpret_cast<Fn>(NtdllEntry(NtdllFn::RtlNtStatusToDosError));
  if (!fn) return ERROR_MR_MID_NOT_FOUND;
  return fn(status);
}

}  // namespace Ntdll
