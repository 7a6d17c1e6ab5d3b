#include "platform/VirtualMemory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/LastError.h"

namespace {

// Whether the page at p is mapped: msync answers ENOMEM for an unmapped one.
bool Mapped(void* p) {
  const long page = sysconf(_SC_PAGESIZE);
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(page - 1));
  return msync(start, static_cast<size_t>(page), MS_ASYNC) == 0 || errno != ENOMEM;
}

}  // namespace

TEST(VirtualMemory, CommittedMemoryIsZeroedWholePagesAndReleasedAtOnce) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t size = 5 * page + 1;
  auto* p = static_cast<unsigned char*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
  for (uint64_t i = 0; i < 6 * page; i += 997) ASSERT_EQ(p[i], 0) << i;
  p[6 * page - 1] = 0xAB;  // the last page of the rounded size is there too
  // Only the address VirtualAlloc gave, with size 0, releases.
  SetLastError(0);
  EXPECT_FALSE(VirtualFree(p + page, 0, MEM_RELEASE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(VirtualFree(p, size, MEM_RELEASE));
  EXPECT_TRUE(Mapped(p));
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  EXPECT_FALSE(Mapped(p));
  EXPECT_FALSE(Mapped(p + 5 * page));
  SetLastError(0);
  EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));  // released already
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(VirtualMemory, WhatIsNotProvidedFailsWithoutMapping) {
  int here = 0;
  struct Case {
    void* address;
    SIZE_T size;
    DWORD type;
    DWORD protect;
  } cases[] = {
      {&here, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE},  // an address asked for
      {nullptr, 0, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE},   // nothing
      {nullptr, 4096, MEM_COMMIT, PAGE_READWRITE},              // commit without reserve
      {nullptr, 4096, MEM_RESERVE, PAGE_READWRITE},             // reserve only
      {nullptr, 4096, MEM_RESERVE | MEM_COMMIT, 0x02},          // read-only
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(c.address, c.size, c.type, c.protect), nullptr) << c.type << " " << c.protect;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  SetLastError(0);
  EXPECT_FALSE(VirtualFree(&here, 0, MEM_RELEASE));  // never allocated here
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
