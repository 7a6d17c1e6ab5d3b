/*
 * Serves whole-block memory requests with anonymous private mappings and records the length of
 * each in a process-wide map. A release looks its address up there to learn how much to unmap, so
 * an address that is not recorded is refused. One mutex guards the map; the mapping calls run
 * outside it.
 */
#include "platform/VirtualMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/LastError.h"

namespace {

// Every live allocation by its start: MEM_RELEASE needs its extent, which
// the caller does not give.
struct Allocations {
  std::mutex lock;
  // Start address to mapped length in bytes, already rounded up to whole pages.
  std::map<uintptr_t, uint64_t> bySize;
};

Allocations& Live() {
  static Allocations* a = new Allocations;  // never destroyed: memory may be released during exit
  return *a;
}

uint64_t PageSize() {
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
  if (address != nullptr || size == 0 || allocationType != (MEM_RESERVE | MEM_COMMIT) || protect != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const uint64_t page = PageSize();
  // The rounding below adds page - 1, which must not wrap around to a tiny length.
  if (size > UINT64_MAX - page) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The mask works because a page size is a power of two: with 4096, a size of 5000 becomes 8192.
  const uint64_t length = (size + page - 1) & ~(page - 1);
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Allocations& a = Live();
  try {
    std::lock_guard<std::mutex> guard(a.lock);
    a.bySize.emplace(reinterpret_cast<uintptr_t>(p), length);
  } catch (...) {
    // Without a record VirtualFree would refuse this address, so the mapping is undone when the
    // insertion throws.
    munmap(p, length);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return p;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  Allocations& a = Live();
  if (freeType == MEM_RELEASE) {
    uint64_t length = 0;
    {
      std::lock_guard<std::mutex> guard(a.lock);
      auto it = a.bySize.find(at);
      if (size != 0 || it == a.bySize.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      length = it->second;
      // The record goes before the unmapping: once unmapped, the address may be handed to another
      // thread, whose emplace would find the old entry and store nothing.
      a.bySize.erase(it);
    }
    munmap(address, length);
    return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}
