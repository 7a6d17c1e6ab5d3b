// Threads other than the main thread and the pool threads.
//
// ThreadObject owns a thread's state machine (0 created, 1 starting,
// 2 running, 3 a stop is being requested, 4 finished), a use count shared by
// the owner's references and the running thread, an optional done event
// (manual reset, signalled exactly in state 4) and the thread handle. The
// last Release deletes the object, on whichever thread it happens; when the
// owner lets go while the body runs, the thread is asked to stop
// (SignalStop) and deletes the object itself once the body has returned.
//
// Thread classes are built from layers over ThreadObject and end in
// ThreadFinal<T>, the class that is instantiated:
//   class MyThread : public ThreadObject_Restartable_DoneEvent_StackSize<65536, 65536> {
//     void ThreadMain() override;
//   };
//   auto* t = new ThreadFinal<MyThread>;
//   t->AddRef();
//   t->Setup(ThreadFinal<MyThread>::kFlags, ThreadFinal<MyThread>::kStackSize);
//   t->Start();
//
// An exception that leaves ThreadMain ends the process through the
// terminate handler (a crash-dump request, then abort).
#pragma once

#include <cstdint>

#include "base/Guards.h"
#include "base/WException.h"
#include "platform/Sync.h"
#include "platform/WinTypes.h"

class NoCrtSecDescr;

// The exception of this layer.
class ThreadErr : public WStrException {
 public:
  explicit ThreadErr(basic_ncstring<WCHAR>&& text) : WStrException(static_cast<basic_ncstring<WCHAR>&&>(text)) {}
  ThreadErr(const ThreadErr& x) : WException(x), WStrException(x) {}
};

class ThreadObject {
 public:
  enum Flags : int32_t {
    kRestartable = 1,  // may start again; the handle is closed right after each start
    kDoneEvent = 2,    // has a done event
  };
  enum State : int32_t { kCreated = 0, kStarting = 1, kRunning = 2, kStopping = 3, kFinished = 4 };

  // Layer constants; the layers below add to them.
  static constexpr int32_t kFlags = 0;
  static constexpr int32_t kStackSize = 0;

  ThreadObject();
  virtual ~ThreadObject();
  ThreadObject(const ThreadObject&) = delete;
  ThreadObject& operator=(const ThreadObject&) = delete;

  // Stores flags and stack size; with kDoneEvent creates the done event
  // (ThreadErr "ThreadObject::Setup: CreateEvent() failed - " and the error
  // text). Called once by the creator after taking the first use.
  void Setup(int32_t flags, int32_t stackSize);

  void AddRef();
  void Release();

  // Starts with the process-wide default security; a restartable thread's
  // handle is closed and its id cleared afterwards.
  void Start();
  // State 1, 2 or 3.
  bool IsRunning();

  // The done event (null without kDoneEvent), the thread handle (null once
  // closed) and id; owned by the object.
  HANDLE GetDoneEvent() const { return m_doneEvent.Get(); }
  HANDLE GetThreadHandle();
  DWORD GetThreadId();
  int32_t GetState();

  // Replaces the default security holder (the object keeps its own
  // reference; null is allowed).
  static void SetDefaultSecurity(NoCrtSecDescr* holder);

  // Waits up to `timeoutMs` for every thread that is winding down: threads
  // whose owner let go while they ran, and threads past their body that
  // have not yet let go of their object. The process calls it before it
  // ends, so that no such thread still runs while static objects are
  // destroyed. True when none is left.
  static bool WaitForFinishingThreads(uint32_t timeoutMs);

  virtual void StartWithSecurity(void* securityDescriptor) = 0;
  virtual void StartDefault() = 0;

 protected:
  virtual void OnRestart() {}
  virtual void ThreadMain() = 0;
  virtual void SignalStop() {}
  virtual void StopNested() {}

  // For StartDefault: starts with the default holder's descriptor.
  void StartWithDefaultSecurity();

 private:
  friend void StartThreadImpl(ThreadObject* thread, void* securityDescriptor);
  friend unsigned ThreadObjectEntry(void* param);

  int32_t m_flags = 0;
  int32_t m_stackSize = 0;
  CRITICAL_SECTION m_lock;
  int32_t m_useCount = 0;
  int32_t m_state = kCreated;
  // The owner let go while the body ran and the thread's end is counted as
  // finishing; the thread takes the count over when its body returns.
  bool m_finishingCounted = false;
  AutoHandle m_doneEvent;
  AutoHandle m_thread;
  DWORD m_threadId = 0;
};

// Creates the system thread of `thread` (see ThreadObject); ThreadErr when
// the thread is starting or running, may not restart, or cannot be created.
void StartThreadImpl(ThreadObject* thread, void* securityDescriptor);

template <class T>
class ThreadRestartable : public T {
 public:
  static constexpr int32_t kFlags = T::kFlags | ThreadObject::kRestartable;
};

template <class T>
class ThreadDoneEvent : public T {
 public:
  static constexpr int32_t kFlags = T::kFlags | ThreadObject::kDoneEvent;
};

// S64 in the 64-bit build, S32 in a 32-bit one.
template <class T, int32_t S64, int32_t S32>
class ThreadStackSize : public T {
 public:
  static constexpr int32_t kStackSize = sizeof(void*) == 8 ? S64 : S32;
};

// Its creator starts the thread right after Setup.
template <class T>
class ThreadAutoStart : public T {};

template <int32_t S64, int32_t S32>
using ThreadObject_Restartable_StackSize = ThreadRestartable<ThreadStackSize<ThreadObject, S64, S32>>;
template <int32_t S64, int32_t S32>
using ThreadObject_Restartable_DoneEvent_StackSize =
    ThreadRestartable<ThreadDoneEvent<ThreadStackSize<ThreadObject, S64, S32>>>;
template <int32_t S64, int32_t S32>
using ThreadObject_AutoStart_StackSize = ThreadAutoStart<ThreadStackSize<ThreadObject, S64, S32>>;
template <int32_t S64, int32_t S32>
using ThreadObject_StackSize = ThreadStackSize<ThreadObject, S64, S32>;

template <class T>
class ThreadFinal final : public T {
 public:
  using T::T;
  void StartWithSecurity(void* securityDescriptor) override { StartThreadImpl(this, securityDescriptor); }
  void StartDefault() override { this->StartWithDefaultSecurity(); }
};

// Monotonic milliseconds since system start.
uint64_t GetTickCount64Compat();

// The 64-bit tick made from the 32-bit one where the system has no 64-bit
// tick: counts each wrap of the 32-bit value, seen by readers or, at least
// once per wrap, by its own thread that wakes every 24.8 days. The wrap
// count starts at 1. An owner that lets go of a running tick ends its
// thread: the stop wakes the sleep.
class TickCount64 : public ThreadObject_Restartable_StackSize<65536, 65536> {
 public:
  TickCount64();
  ~TickCount64() override;

  // Starts the thread when it is not running, then reads the tick.
  uint64_t Get();
  // Takes a 32-bit reading t and returns the 64-bit count for it.
  uint64_t Advance(uint32_t t);

 protected:
  void ThreadMain() override;
  void SignalStop() override;

 private:
  CRITICAL_SECTION m_tickLock;
  HANDLE m_stop;  // auto-reset: one stop ends one run of the thread
  uint32_t m_last = 0;
  int32_t m_wraps = 1;
};
