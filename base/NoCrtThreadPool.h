// The process-wide worker pool: runs callbacks on reused threads.
//
// Threads are created on demand, handed new work while they are idle, and
// end by themselves after an idle time (60 seconds) without work. The group
// waits of WaitForManyObjects and the host-name lookups run on it.
//
// Bookkeeping: threads live in blocks of 64 slots; a block keeps a mask of
// used slots and a mask of idle ones, and is freed when its last thread
// ends. A slot's address is its thread's identity and start parameter. Each
// slot has an auto-reset wake event on which its thread waits for work.
// Everything is guarded by one critical section; wake-ups and waits happen
// outside it.
//
// Callbacks report their own failures through their context. One that
// throws is a fault, and it is not hidden: the exception ends the process
// through the terminate handler (WException.h), which requests a crash dump
// and writes its report, as for any thread of this system.
#pragma once

#include <cstdint>

#include "platform/WinTypes.h"

class NoCrtSecDescr;

class NoCrtThreadPool {
 public:
  typedef void (*Callback)(void* context);

  // The outcome of QueueWork: kind and code.
  struct Status {
    enum Kind : int32_t {
      kSuccess = 0,
      kThreadFailed = 1,     // code: the run-time library's errno
      kAllocFailed = 3,      // code: ERROR_NOT_ENOUGH_MEMORY
      kWakeEventFailed = 4,  // code: the last error of CreateEvent
    };
    int32_t kind = kSuccess;
    int32_t code = 0;
    bool Ok() const { return kind == kSuccess; }
  };

  // Runs callback(context) on a pool thread: an idle one when there is one,
  // else a new one. On failure the status says why and the thread's last
  // error is set (errno 22 -> ERROR_INVALID_PARAMETER, 13 ->
  // ERROR_ACCESS_DENIED, other errno values ERROR_NOT_ENOUGH_MEMORY; the
  // status code for the other kinds).
  static Status& QueueWork(Status& status, Callback callback, void* context);

  // Replaces the security holder whose descriptor new pool threads get
  // (the pool keeps its own reference; null is allowed).
  static void SetSecurityDescriptor(NoCrtSecDescr* holder);

  // How long an idle thread waits for work before it ends; 60000 by
  // default. Tests shorten it.
  static void SetIdleTimeout(DWORD milliseconds);
  static DWORD GetIdleTimeout();

  // Threads that exist now (busy or idle), and those of them that are idle.
  static uint32_t ThreadCount();
  static uint32_t IdleThreadCount();
};
