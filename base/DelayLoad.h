// System libraries whose functions are resolved by name on first use, and
// their process-wide instances (created through LazySingleton, freed at
// process exit).
//
// Callers test the Windows version first where that decides whether a
// function exists, then take the instance, e.g.
//   auto* k = LazySingleton<DelayLoadKernel32Dll>::Get();
//   auto fn = reinterpret_cast<...>(k->GetProc(k->At(Kernel32Dll::GetTickCount64), false));
#pragma once

#include "base/DllLoader.h"
#include "base/LazySingleton.h"

class Kernel32Dll : public DllLoader {
 public:
  enum Fn : int {
    GetFinalPathNameByHandleW,
    GetFileInformationByHandleEx,
    SetFileInformationByHandle,
    GetVolumeInformationByHandleW,
    GetConsoleHistoryInfo,
    GetConsoleScreenBufferInfoEx,
    SetConsoleScreenBufferInfoEx,
    GetCurrentConsoleFontEx,
    CreateSymbolicLinkW,
    QueryFullProcessImageNameW,
    GetTickCount64,
    InitializeProcThreadAttributeList,
    UpdateProcThreadAttribute,
    DeleteProcThreadAttributeList,
    ReOpenFile,
    OpenFileById,
    GetSystemTimePreciseAsFileTime,
    GetProductInfo,
    GetNamedPipeServerProcessId,
    GetNamedPipeServerSessionId,
    GetNamedPipeClientProcessId,
    GetNamedPipeClientSessionId,
    GetNamedPipeClientComputerNameW,
    IsWow64Process2,
    kCount
  };

  // "Kernel32.dll" from the system directory (flags 6); throws when it
  // cannot be loaded.
  Kernel32Dll();
  Entry& At(Fn fn) { return m_entries[fn]; }

 private:
  Entry m_entries[kCount];
};

class Crypt32Dll : public DllLoader {
 public:
  enum Fn : int { CryptProtectMemory, CryptUnprotectMemory, kCount };

  // "Crypt32.dll", quietly: a missing module shows only when a function is
  // asked for.
  Crypt32Dll();
  Entry& At(Fn fn) { return m_entries[fn]; }

 private:
  Entry m_entries[kCount];
};

class DelayLoadKernel32Dll : public Kernel32Dll {
 public:
  DelayLoadKernel32Dll() { LazySingleton<DelayLoadKernel32Dll>::CheckInstantiation(); }
};

class DelayLoadCrypt32Dll : public Crypt32Dll {
 public:
  DelayLoadCrypt32Dll() { LazySingleton<DelayLoadCrypt32Dll>::CheckInstantiation(); }
};
