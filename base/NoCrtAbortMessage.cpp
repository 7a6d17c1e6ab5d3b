/*
 * Produces a fatal report in one pass through Emit, which fetches the executable's path, lets the
 * concrete class word the text through the virtual Format, and sends the result out. Write and
 * WriteSharedBuffer differ only in where the buffer comes from and how it is guarded.
 */
#include "base/NoCrtAbortMessage.h"

#include "base/CrashDumpRequest.h"
#include "platform/Heap.h"
#include "platform/Module.h"
#include "platform/Output.h"
#include "platform/Process.h"
#include "platform/Sync.h"

#include <atomic>
#include <cstring>

BYTE NoAbortMessageBox = 0;

namespace {
// The shared report buffer and its lock, created by the first report that
// needs them. Neither is ever destroyed: a report may come at any time until
// the process is gone.
char g_sharedBuffer[kAbortMessageBufferSize];
CRITICAL_SECTION g_sharedLock;
enum : int { kLockUncreated = 0, kLockCreating = 1, kLockReady = 2 };
std::atomic<int> g_sharedLockState{kLockUncreated};

CRITICAL_SECTION* SharedLock() {
  int state = g_sharedLockState.load(std::memory_order_acquire);
  if (state != kLockReady) {
    int expected = kLockUncreated;
    // One thread wins the step from uncreated to creating and initialises the lock; the others
    // yield until it is ready. The release store pairs with the acquire loads, so whoever sees
    // kLockReady also sees the initialised lock.
    if (g_sharedLockState.compare_exchange_strong(expected, kLockCreating, std::memory_order_acq_rel)) {
      InitializeCriticalSection(&g_sharedLock);
      g_sharedLockState.store(kLockReady, std::memory_order_release);
    } else {
      while (g_sharedLockState.load(std::memory_order_acquire) != kLockReady) SwitchToThread();
    }
  }
  return &g_sharedLock;
}
}  // namespace

void NoCrtAbortMessage::Emit(char* buffer) {
  char* path = buffer;
  // With the buffer zeroed, a failed path query leaves an empty path. A path that is too long is
  // cut to 299 characters.
  std::memset(path, 0, kAbortPathSize);
  GetModuleFileNameA(nullptr, path, kAbortPathSize - 1);
  path[kAbortPathSize - 1] = '\0';

  char* text = buffer + kAbortPathSize;
  std::memset(text, 0, kAbortTextSize);
  Format(path, text, kAbortTextSize);
  // Keeps the text terminated even if a Format override fills its whole capacity.
  text[kAbortTextSize - 1] = '\0';

  OutputDebugStringA(text);
  WriteFatalReport(text);
}

void NoCrtAbortMessage::Write() {
  char* buffer = static_cast<char*>(AllocAbortMessageBuffer());
  Emit(buffer);
  HeapFree(GetProcessHeap(), 0, buffer);
}

void NoCrtAbortMessage::WriteSharedBuffer() {
  CRITICAL_SECTION* lock = SharedLock();
  EnterCriticalSection(lock);
  // The lock covers output as well as formatting, since the text is still being read from the
  // shared buffer until Emit returns.
  Emit(g_sharedBuffer);
  LeaveCriticalSection(lock);
}

void EnsureAbortMessage::Format(const char* exePath, char* out, size_t capacity) {
  if (capacity == 0) return;
  out[0] = '\0';
  // wsprintfA writes at most 1,024 bytes, hence this size. The text is copied only if it fits with
  // its terminator; otherwise out stays empty rather than cut.
  char text[1024];
  const int n = wsprintfA(text,
                          "\r\nEnsure check failed in module '%s', version %s, PID %u, TID %u, "
                          "function '%s', line %u:\r\n%s\r\n",
                          exePath, KRO_VERSION_TEXT, GetCurrentProcessId(), GetCurrentThreadId(),
                          m_function, m_line, m_condition);
  if (n < 0 || static_cast<size_t>(n) >= capacity) return;
  std::memcpy(out, text, static_cast<size_t>(n) + 1);
}

void ReportEnsureAbort(const char* condition, const char* function, unsigned line) {
  // The message keeps only the pointers, so both strings must stay valid until Write returns.
  EnsureAbortMessage message(condition, function, line);
  message.Write();
}

WatcherStopGuard::~WatcherStopGuard() {
  // Also runs when an exception unwinds the scope. Clearing m_armed beforehand leaves the watcher
  // running.
  if (m_armed) StopCrashDumpWatcher(m_flag);
}
