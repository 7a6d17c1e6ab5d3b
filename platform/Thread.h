// Threads as kernel objects: a thread handle is signalled when the thread
// has ended and then tells its exit code.
//
// Stacks: a requested size is a reservation, as it is with
// STACK_SIZE_PARAM_IS_A_RESERVATION; since a Linux thread's stack cannot
// grow past its mapping, every thread gets at least kThreadStackFloor bytes
// (more in sanitizer builds, whose frames are larger).
#pragma once

#include "platform/Event.h"

#define STILL_ACTIVE 259
#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);

// Starts start(parameter) on a new thread. CREATE_SUSPENDED is not offered
// (ERROR_NOT_SUPPORTED): nothing here resumes threads.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags, LPDWORD threadId);

// The run-time library's form: the handle as an integer, 0 with errno set on
// failure (EINVAL for a bad argument, EAGAIN when no thread can be made).
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(WINAPI* start)(void*),
                         void* argument, unsigned flags, unsigned* threadId);
// Ends the calling thread (started by either function above) with the exit
// code; the stack is unwound, so destructors run.
[[noreturn]] void _endthreadex(unsigned exitCode);

// STILL_ACTIVE while the thread runs.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

namespace plat {

#if defined(KRO_SANITIZER_BUILD)
constexpr size_t kThreadStackFloor = size_t{1} << 20;
#else
constexpr size_t kThreadStackFloor = size_t{256} << 10;
#endif

class ThreadObject : public KernelObject {
 public:
  static constexpr Kind kKind = Kind::Thread;
  ThreadObject() : KernelObject(kKind), m_done(true, false) {}

  EventObject* WaitTarget() override { return &m_done; }

  std::atomic<DWORD> exitCode{STILL_ACTIVE};
  std::atomic<DWORD> threadId{0};
  EventObject m_done;  // manual reset, set when the thread has ended
};

}  // namespace plat
