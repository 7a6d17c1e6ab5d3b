#include "platform/Process.h"

#include <pthread.h>
#include <unistd.h>

namespace {
// A thread keeps its id for life, so it is read from the kernel once. The
// child of a fork runs on a new thread with the forking thread's cached
// value, so the fork forgets it there.
thread_local DWORD t_threadId = 0;

void ForgetThreadIdInChild() { t_threadId = 0; }

[[maybe_unused]] const int g_atForkRegistered = pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);
}  // namespace

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

DWORD GetCurrentThreadId() {
  if (!t_threadId) t_threadId = static_cast<DWORD>(gettid());
  return t_threadId;
}
