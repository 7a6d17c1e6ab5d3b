// Windows version checks that see through compatibility shims: they ask
// RtlVerifyVersionInfo (from the ntdll entry table) instead of trusting
// GetVersionEx.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/WinTypes.h"

// True when the system is at least major.minor with at least the given
// service pack; false when RtlVerifyVersionInfo is missing.
bool IsWindowsVersionOrGreater(DWORD major, DWORD minor, WORD servicePackMajor);

// The same, asked once per process and version and kept: the answer is
// published before the flag that says it was computed. Two threads may
// compute it at once; both get the same answer.
template <DWORD Major, DWORD Minor, WORD ServicePack>
bool IsWindowsVersionOrGreaterCached() {
  static std::atomic<uint8_t> s_answer{0};
  static std::atomic<uint8_t> s_computed{0};
  if (s_computed.load(std::memory_order_acquire)) return s_answer.load(std::memory_order_relaxed) != 0;
  const bool answer = IsWindowsVersionOrGreater(Major, Minor, ServicePack);
  s_answer.store(answer ? 1 : 0, std::memory_order_relaxed);
  // A sequentially consistent store: the full barrier after the answer,
  // in a form thread-checking tools understand (they do not model fences).
  s_computed.store(1, std::memory_order_seq_cst);
  return answer;
}

inline bool IsWindowsVistaOrGreater() { return IsWindowsVersionOrGreaterCached<6, 0, 0>(); }

struct WindowsVersion {
  uint32_t major;
  uint32_t minor;
  uint32_t servicePackMajor;
  uint32_t build;
};

// The real version: RtlGetVersion's answer when RtlVerifyVersionInfo
// confirms it. Kept once confirmed; an unconfirmed answer is returned
// without keeping it, so a later call asks again.
WindowsVersion GetRealWindowsVersion();
