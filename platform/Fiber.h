// Fibers: stacks of their own on one thread, switched explicitly.
//
// The switch is our own (FiberSwitch.S): callee-saved registers and the
// floating-point control words, nothing else, so it costs a few
// nanoseconds. Every switch also swaps the thread's C++ exception state (the
// chain of caught exceptions and the count of uncaught ones), so a fiber
// that switches away inside a catch block or while unwinding keeps its own
// std::current_exception() and std::uncaught_exceptions(), and the other
// fibers never see them.
//
// Stacks are mmap()ed with a 64 KiB PROT_NONE guard below them, so an
// overflow faults instead of overwriting memory, even by a frame that skips
// pages (code is built with -fstack-clash-protection, which probes large
// frames page by page, and no frame may exceed the guard); they are kept for
// reuse on the thread that freed them. A stack has at least kFiberStackFloor bytes
// (raised in debug and sanitizer builds, whose frames are larger).
// Sanitizer builds tell AddressSanitizer about every switch.
//
// A fiber's function must not return (the thread would have nothing to go
// back to): it switches to another fiber for the last time and is deleted
// from there. Returning ends the process with a message, as does deleting the
// running fiber.
#pragma once

#include "platform/WinTypes.h"

#include <cstddef>

typedef void(WINAPI* LPFIBER_START_ROUTINE)(LPVOID parameter);

#define FIBER_FLAG_FLOAT_SWITCH 0x1

// Makes the calling thread a fiber; null with ERROR_ALREADY_FIBER when it is
// one already.
LPVOID ConvertThreadToFiber(LPVOID parameter);
// Frees what ConvertThreadToFiber made; FALSE with ERROR_ALREADY_THREAD when
// the thread is not a fiber.
BOOL ConvertFiberToThread();
// The stack holds max(commit, reserve, floor) bytes. The floating-point
// control words are always switched, so FIBER_FLAG_FLOAT_SWITCH changes
// nothing. Null with ERROR_NOT_ENOUGH_MEMORY when no stack can be mapped.
LPVOID CreateFiberEx(SIZE_T commitSize, SIZE_T reserveSize, DWORD flags,
                     LPFIBER_START_ROUTINE start, LPVOID parameter);
void SwitchToFiber(LPVOID fiber);
void DeleteFiber(LPVOID fiber);
// The running fiber, null on a thread that is not a fiber.
LPVOID GetCurrentFiber();

namespace plat {

#if defined(KRO_SANITIZER_BUILD)
constexpr size_t kFiberStackFloor = size_t{1} << 20;
#elif !defined(NDEBUG)
constexpr size_t kFiberStackFloor = size_t{256} << 10;
#else
constexpr size_t kFiberStackFloor = size_t{64} << 10;
#endif

// Bytes of the PROT_NONE guard below every fiber stack.
size_t FiberGuardSize();
// The lowest usable address of a fiber's stack and its size (the guard page
// lies just below); null for a converted thread.
void* FiberStackBase(LPVOID fiber, size_t* size);

}  // namespace plat
