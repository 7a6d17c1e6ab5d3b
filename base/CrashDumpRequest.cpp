/*
 * Forwards dump and stop requests to the installed watcher through one atomic pointer, and drops
 * them when there is no watcher or its entry is null.
 */
#include "base/CrashDumpRequest.h"

#include <atomic>

namespace {
std::atomic<const CrashDumpWatcher*> g_watcher{nullptr};
static_assert(std::atomic<const CrashDumpWatcher*>::is_always_lock_free,
              "the watcher is read in fault handlers");
}  // namespace

const CrashDumpWatcher* InstallCrashDumpWatcher(const CrashDumpWatcher* watcher) {
  // Release makes the watcher's filled-in members visible to the acquire loads below.
  return g_watcher.exchange(watcher, std::memory_order_acq_rel);
}

void RequestCrashDump(DWORD reason, EXCEPTION_POINTERS* info, const char* text, ULONG_PTR number) {
  const CrashDumpWatcher* w = g_watcher.load(std::memory_order_acquire);
  if (w && w->request) w->request(reason, info, text, number);
}

void StopCrashDumpWatcher(BOOL close) {
  const CrashDumpWatcher* w = g_watcher.load(std::memory_order_acquire);
  if (w && w->stop) w->stop(close);
}
