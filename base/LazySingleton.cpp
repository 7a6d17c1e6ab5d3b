#include "base/LazySingleton.h"

#include "platform/Sync.h"

#include <new>

DWORD LazySingletonLock::s_constructingThread = 0;

namespace {
// Built on first use, so that a Get from any static initialiser finds it,
// and never destroyed, so that a singleton destroyed late at exit still
// finds it.
CRITICAL_SECTION* SingletonLock() {
  alignas(CRITICAL_SECTION) static unsigned char storage[sizeof(CRITICAL_SECTION)];
  static CRITICAL_SECTION* const lock = [] {
    auto* cs = new (storage) CRITICAL_SECTION;
    InitializeCriticalSection(cs);
    return cs;
  }();
  return lock;
}
}  // namespace

void LazySingletonLock::Enter() { EnterCriticalSection(SingletonLock()); }
void LazySingletonLock::Leave() { LeaveCriticalSection(SingletonLock()); }
