/*
 * Routes container storage through two process-wide function pointers that can be swapped at run
 * time. A request goes to the allocation hook if one is set and otherwise to operator new; a freed
 * block is shown to the release hook before operator delete takes it.
 */
#include "base/NoCrtAllocFail.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {
std::atomic<NcAllocHook> g_allocHook{nullptr};
std::atomic<NcReleaseHook> g_releaseHook{nullptr};

void* YieldNothing(size_t) { return nullptr; }
}  // namespace

void WipeMemory(void* p, size_t bytes) noexcept {
  if (p && bytes) explicit_bzero(p, bytes);
}

NcAllocHook SetNcAllocHook(NcAllocHook hook) noexcept {
  return g_allocHook.exchange(hook, std::memory_order_acq_rel);
}

void* NcAlloc(size_t bytes) {
  NcAllocHook hook = g_allocHook.load(std::memory_order_acquire);
  if (hook) return hook(bytes);
  return ::operator new(bytes);
}

void NcFree(void* p) noexcept {
  if (!p) return;
  NcReleased(p, 0);
  ::operator delete(p);
}

NcReleaseHook SetNcReleaseHook(NcReleaseHook hook) noexcept {
  return g_releaseHook.exchange(hook, std::memory_order_acq_rel);
}

void NcReleased(const void* block, size_t bytes) noexcept {
  if (NcReleaseHook hook = g_releaseHook.load(std::memory_order_acquire)) hook(block, bytes);
}

NcAllocFailScope::NcAllocFailScope() : saved_(SetNcAllocHook(&YieldNothing)) {}

// Nested scopes must end in reverse order, since each puts back the hook it found.
NcAllocFailScope::~NcAllocFailScope() { SetNcAllocHook(saved_); }
