/*
 * Runs threads behind waitable handles. Both creation functions go through StartThread, which
 * passes ThreadEntry a block on its own stack and waits on a semaphore until the new thread has
 * copied it. The running thread keeps its own reference to the ThreadObject, so the object lasts
 * until the exit code is published, whatever becomes of the handle.
 */
#include "platform/Thread.h"

#include "platform/LastError.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <semaphore.h>

namespace {

// Valid only until started is posted. Exactly one of start and startEx is set; they are separate
// because their types differ.
struct StartBlock {
  std::shared_ptr<plat::ThreadObject> thread;
  DWORD (*start)(void*);
  unsigned(WINAPI* startEx)(void*);
  void* argument;
  sem_t started;
};

thread_local bool t_ownThread = false;
// Holds the code, from a plain return or from _endthreadex, until EndGuard publishes it.
thread_local DWORD t_exitCode = 0;

// Publishes the exit code and signals the thread's end, also when
// _endthreadex unwinds the thread through pthread_exit.
struct EndGuard {
  std::shared_ptr<plat::ThreadObject> thread;
  ~EndGuard() {
    // The code is stored before the event is set; otherwise a woken waiter could still read
    // STILL_ACTIVE.
    thread->exitCode.store(t_exitCode);
    thread->m_done.Set();
  }
};

void* ThreadEntry(void* raw) {
  auto* block = static_cast<StartBlock*>(raw);
  // Everything needed later is copied before the post, because the creator may then return and its
  // stack block vanish.
  std::shared_ptr<plat::ThreadObject> thread = block->thread;
  auto start = block->start;
  auto startEx = block->startEx;
  void* argument = block->argument;
  // Stored before the post, so that the creator reads the real id and not the initial 0.
  thread->threadId.store(static_cast<DWORD>(syscall(SYS_gettid)));
  sem_post(&block->started);  // block belongs to the creator from here on
  t_ownThread = true;
  EndGuard guard{std::move(thread)};
  t_exitCode = start ? start(argument) : startEx(argument);
  return nullptr;
}

// 0 or an errno value.
int StartThread(SIZE_T stackSize, DWORD (*start)(void*), unsigned(WINAPI* startEx)(void*),
                void* argument, HANDLE* handle, DWORD* threadId) {
  auto thread = std::make_shared<plat::ThreadObject>();
  StartBlock block{thread, start, startEx, argument, {}};
  sem_init(&block.started, 0, 0);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t size = stackSize < plat::kThreadStackFloor ? plat::kThreadStackFloor : stackSize;
  // Rounds up to a multiple of 64 KiB, so the size suits the page size: 300000 becomes 327680.
  size = (size + 0xFFFF) & ~size_t{0xFFFF};
  pthread_attr_setstacksize(&attr, size);
  // Nothing joins these threads; waiters use m_done, and a detached thread's resources are
  // released when it ends.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  const int rc = pthread_create(&id, &attr, ThreadEntry, &block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    sem_destroy(&block.started);
    return rc;
  }
  // A signal can interrupt the wait, and leaving early would destroy the block while the new
  // thread still reads it.
  while (sem_wait(&block.started) != 0 && errno == EINTR) {
  }
  sem_destroy(&block.started);
  *handle = plat::InsertHandle(thread);
  if (threadId) *threadId = thread->threadId.load();
  return *handle ? 0 : ENOMEM;
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (flags & CREATE_SUSPENDED) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  HANDLE h = nullptr;
  const int rc = StartThread(stackSize, start, nullptr, parameter, &h, threadId);
  if (rc != 0) {
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : Win32FromErrno(rc));
    return nullptr;
  }
  return h;
}

uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned(WINAPI* start)(void*), void* argument,
                         unsigned flags, unsigned* threadId) {
  if (!start || (flags & CREATE_SUSPENDED)) {
    errno = EINVAL;
    return 0;
  }
  HANDLE h = nullptr;
  DWORD id = 0;
  const int rc = StartThread(stackSize, nullptr, start, argument, &h, &id);
  if (rc != 0) {
    errno = rc;
    SetLastError(Win32FromErrno(rc));
    return 0;
  }
  if (threadId) *threadId = id;
  return reinterpret_cast<uintptr_t>(h);
}

void _endthreadex(unsigned exitCode) {
  // pthread_exit unwinds the stack (destructors run); a thread this layer
  // started reports the code through its EndGuard.
  if (t_ownThread) t_exitCode = exitCode;
  pthread_exit(nullptr);
}

// Does not wait. A thread that itself ends with 259 looks as if it were still running, so only a
// wait on the handle tells the two apart.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto t = plat::LookupHandleAs<plat::ThreadObject>(thread);
  if (!t) return FALSE;
  *exitCode = t->exitCode.load();
  return TRUE;
}
