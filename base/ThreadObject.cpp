/*
 * Runs system threads behind objects whose lifetime is a use count, and offers a 64-bit
 * millisecond tick kept by such a thread. Start goes through the virtual StartDefault to
 * StartThreadImpl, which adds a use for the new thread and passes the object to ThreadObjectEntry;
 * that runs the body, marks the end and gives the use back. State, use count and thread handle are
 * guarded by the object's lock. A process-wide count of threads winding down has its own lock,
 * taken inside the object's where both are needed.
 */
#include "base/ThreadObject.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/ErrorText.h"
#include "base/NoCrtSecDescr.h"
#include "base/RwLock.h"
#include "base/StructuredException.h"
#include "platform/Event.h"
#include "platform/LastError.h"
#include "platform/ModuleLoader.h"
#include "platform/Thread.h"
#include "platform/Time.h"
#include "platform/Wait.h"

namespace {

struct DefaultSecurity {
  RwLock lock{RwLock::kSlim};
  NoCrtSecDescr* holder = nullptr;
};

// Never destroyed: threads may start while static destructors run.
DefaultSecurity& Defaults() {
  static DefaultSecurity* const s = new DefaultSecurity;
  return *s;
}

// Threads winding down (ThreadObject::WaitForFinishingThreads). Never
// destroyed: the threads it counts may end while static destructors run.
struct Finishing {
  std::mutex lock;
  std::condition_variable idle;
  int64_t count = 0;
};

Finishing& FinishingThreads() {
  static Finishing* const s = new Finishing;
  return *s;
}

void AddFinishing() {
  Finishing& f = FinishingThreads();
  std::lock_guard<std::mutex> g(f.lock);
  ++f.count;
}

void DoneFinishing() {
  Finishing& f = FinishingThreads();
  std::lock_guard<std::mutex> g(f.lock);
  if (--f.count == 0) f.idle.notify_all();
}

class Lock {
 public:
  explicit Lock(CRITICAL_SECTION* cs) : m_cs(cs) { EnterCriticalSection(m_cs); }
  ~Lock() { LeaveCriticalSection(m_cs); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CRITICAL_SECTION* m_cs;
};

}  // namespace

ThreadObject::ThreadObject() { InitializeCriticalSection(&m_lock); }

ThreadObject::~ThreadObject() {
  m_doneEvent.Reset();
  m_thread.Reset();
  DeleteCriticalSection(&m_lock);
}

void ThreadObject::Setup(int32_t flags, int32_t stackSize) {
  m_flags = flags;
  m_stackSize = stackSize;
  if (flags & kDoneEvent) {
    const HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!h) {
      basic_ncstring<WCHAR> text(u"ThreadObject::Setup: CreateEvent() failed - ");
      text += FormatErrorText(2, GetLastError());
      throw ThreadErr(static_cast<basic_ncstring<WCHAR>&&>(text));
    }
    m_doneEvent.Reset(h);
  }
}

void ThreadObject::AddRef() {
  Lock l(&m_lock);
  ++m_useCount;
}

// Enters and leaves the lock by hand because the lock is a member: a guard's destructor would
// touch it after "delete this". Example: one owner and the running thread make a count of 2; the
// owner's release asks for the stop and leaves 1, and the thread's own release reaches 0 and
// deletes the object.
void ThreadObject::Release() {
  EnterCriticalSection(&m_lock);
  if (m_useCount == 2 && m_state == kRunning) {
    // The caller's use is the last one besides the running thread's own:
    // ask the thread to stop. From now on nobody waits for it but the
    // process's end.
    m_state = kStopping;
    if (!m_finishingCounted) {
      m_finishingCounted = true;
      AddFinishing();
    }
    // The lock is free during SignalStop, so the body can end meanwhile. The caller's use is not
    // yet given back, which keeps the object alive through the call.
    LeaveCriticalSection(&m_lock);
    try {
      SignalStop();
    } catch (...) {
      EnterCriticalSection(&m_lock);
      if (m_state == kStopping) m_state = kRunning;
      // False when the body has already returned and the thread took the count over; lowering it
      // here as well would count one thread down twice.
      if (m_finishingCounted) {
        // The thread still runs and has an owner again.
        m_finishingCounted = false;
        DoneFinishing();
      }
      const int32_t n = --m_useCount;
      LeaveCriticalSection(&m_lock);
      if (n == 0) delete this;
      throw;
    }
    EnterCriticalSection(&m_lock);
    // The thread may have reached kFinished during SignalStop, and that state must not be
    // overwritten.
    if (m_state == kStopping) m_state = kRunning;
  }
  const int32_t n = --m_useCount;
  LeaveCriticalSection(&m_lock);
  if (n == 0) delete this;
}

void ThreadObject::Start() {
  StartDefault();
  if (m_flags & kRestartable) {
    Lock l(&m_lock);
    m_threadId = 0;
    // Closing the handle does not end the thread. From here on its end can be awaited only through
    // the done event, if it has one.
    m_thread.Reset();
  }
}

bool ThreadObject::IsRunning() {
  Lock l(&m_lock);
  return m_state == kStarting || m_state == kRunning || m_state == kStopping;
}

HANDLE ThreadObject::GetThreadHandle() {
  Lock l(&m_lock);
  return m_thread.Get();
}

DWORD ThreadObject::GetThreadId() {
  Lock l(&m_lock);
  return m_threadId;
}

int32_t ThreadObject::GetState() {
  Lock l(&m_lock);
  return m_state;
}

void ThreadObject::SetDefaultSecurity(NoCrtSecDescr* holder) {
  DefaultSecurity& d = Defaults();
  // The new holder gains its reference before the old one loses its own, so setting the same
  // holder again cannot destroy it.
  if (holder) holder->AddRef();
  NoCrtSecDescr* old;
  {
    RwLockGuard g(d.lock, RwLockGuard::kExclusive);
    old = d.holder;
    d.holder = holder;
  }
  if (old) old->Release();
}

bool ThreadObject::WaitForFinishingThreads(uint32_t timeoutMs) {
  Finishing& f = FinishingThreads();
  std::unique_lock<std::mutex> g(f.lock);
  // The condition is tested before waiting and after each wake-up, so a timeout of 0 just reports
  // whether the count is zero.
  return f.idle.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return f.count == 0; });
}

void ThreadObject::StartWithDefaultSecurity() {
  DefaultSecurity& d = Defaults();
  NoCrtSecDescr* holder;
  {
    RwLockGuard g(d.lock, RwLockGuard::kShared);
    holder = d.holder;
    // The reference is taken under the lock; otherwise SetDefaultSecurity could release the holder
    // between the read and AddRef. Drop gives it back even when the start throws.
    if (holder) holder->AddRef();
  }
  struct Drop {
    NoCrtSecDescr* h;
    ~Drop() {
      if (h) h->Release();
    }
  } drop{holder};
  StartThreadImpl(this, holder ? holder->GetSecurityDescriptor() : nullptr);
}

unsigned ThreadObjectEntry(void* param) {
  ThreadObject* t = static_cast<ThreadObject*>(param);
  InstallSeTranslator(0);
  TerminateHandlerGuard terminateGuard;
  // No catch: an exception that leaves the body ends the process through
  // the terminate handler.
  t->ThreadMain();
  t->StopNested();
  EnterCriticalSection(&t->m_lock);
  // The release below may destroy the object here: the process waits for
  // that as well. A count taken when the owner let go is taken over.
  if (t->m_finishingCounted)
    t->m_finishingCounted = false;
  else
    AddFinishing();
  // State and event change under one lock: a waiter woken by the event that then calls GetState
  // reads kFinished.
  t->m_state = ThreadObject::kFinished;
  if (t->m_doneEvent.Valid()) SetEvent(t->m_doneEvent.Get());
  LeaveCriticalSection(&t->m_lock);
  // The state is kFinished, so Release makes no stop request. The object may be gone afterwards;
  // DoneFinishing touches only the process-wide count.
  t->Release();
  DoneFinishing();
  _endthreadex(0);
  return 0;
}

void StartThreadImpl(ThreadObject* t, void* securityDescriptor) {
  {
    Lock l(&t->m_lock);
    switch (t->m_state) {
      case ThreadObject::kCreated:
        break;
      case ThreadObject::kStarting:
        throw ThreadErr(basic_ncstring<WCHAR>(u"StartThreadImpl(): the thread is already starting"));
      case ThreadObject::kRunning:
      case ThreadObject::kStopping:
        throw ThreadErr(basic_ncstring<WCHAR>(u"StartThreadImpl(): the thread is already running"));
      default:
        if (!(t->m_flags & ThreadObject::kRestartable))
          throw ThreadErr(basic_ncstring<WCHAR>(u"StartThreadImpl(): the thread is not allowed to restart"));
        if (t->m_doneEvent.Valid()) ResetEvent(t->m_doneEvent.Get());
        break;
    }
    // Claims the start: a second caller now gets the "already starting" error. Undo is set up only
    // after this, so a rejected call leaves the state alone.
    t->m_state = ThreadObject::kStarting;
  }

  // Undoes the start when anything below throws.
  struct Undo {
    ThreadObject* t;
    bool armed = true;
    ~Undo() {
      if (!armed) return;
      EnterCriticalSection(&t->m_lock);
      // Only in kRunning has the thread's use been added. It is taken back without a test for
      // zero, so the caller must hold a use of its own.
      if (t->m_state == ThreadObject::kRunning) --t->m_useCount;
      // A failed start also ends in kFinished, so without kRestartable the object cannot be
      // started again.
      t->m_state = ThreadObject::kFinished;
      if (t->m_doneEvent.Valid()) SetEvent(t->m_doneEvent.Get());
      LeaveCriticalSection(&t->m_lock);
    }
  } undo{t};

  // Called on every start, the first included, and without the lock.
  t->OnRestart();
  {
    Lock l(&t->m_lock);
    t->m_state = ThreadObject::kRunning;
    // The thread's use is counted before the thread exists; a body that returned at once would
    // otherwise give back the owner's.
    ++t->m_useCount;
  }

  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = securityDescriptor;
  sa.bInheritHandle = FALSE;
  unsigned id = 0;
  errno = 0;
  // The handle goes into the holder under the lock: the new thread may
  // already run and its owner may ask for the handle at once.
  EnterCriticalSection(&t->m_lock);
  const uintptr_t h = _beginthreadex(&sa, static_cast<unsigned>(t->m_stackSize), &ThreadObjectEntry, t,
                                     t->m_stackSize ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, &id);
  // Both error codes are saved before the handle holder and the lock are used, since those calls
  // may change them.
  const int err = errno;
  const DWORD lastError = GetLastError();
  t->m_thread.Reset(reinterpret_cast<HANDLE>(h));
  if (h) t->m_threadId = id;
  LeaveCriticalSection(&t->m_lock);
  if (!h) {
    basic_ncstring<WCHAR> text(u"StartThreadImpl(): _beginthreadex() failed with CRT error code ");
    text += basic_ncstring<WCHAR>::FromSigned(err);
    text += u". Last Windows error: ";
    text += FormatErrorText(2, lastError);
    throw ThreadErr(static_cast<basic_ncstring<WCHAR>&&>(text));
  }
  undo.armed = false;
}

// --- the 64-bit tick -------------------------------------------------------

TickCount64::TickCount64() : m_stop(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  // Throwing here skips this class's destructor, which would delete a lock that is not yet
  // initialized.
  if (!m_stop) throw WinApiError(u"CreateEventW()", GetLastError());
  InitializeCriticalSection(&m_tickLock);
}

TickCount64::~TickCount64() {
  DeleteCriticalSection(&m_tickLock);
  CloseHandle(m_stop);
}

// A reading below the previous one counts as one wrap. Example: after 0xFFFFFFF0 with m_wraps at
// 1, the reading 0x10 raises m_wraps to 2 and returns 0x200000010. Readings must therefore arrive
// in the order they were taken.
uint64_t TickCount64::Advance(uint32_t t) {
  EnterCriticalSection(&m_tickLock);
  if (t < m_last) ++m_wraps;
  m_last = t;
  const uint64_t r = (static_cast<uint64_t>(static_cast<uint32_t>(m_wraps)) << 32) + t;
  LeaveCriticalSection(&m_tickLock);
  return r;
}

uint64_t TickCount64::Get() {
  // Held over both the reading and Advance, so that an older reading cannot follow a newer one and
  // pass for a wrap. Advance enters the lock again, which a critical section allows its owner. It
  // also keeps two readers from both starting the thread.
  EnterCriticalSection(&m_tickLock);
  if (!IsRunning()) {
    try {
      Start();
    } catch (...) {
      LeaveCriticalSection(&m_tickLock);
      throw;
    }
  }
  // The 32-bit tick is the low half of the system tick.
  const uint64_t r = Advance(static_cast<uint32_t>(GetTickCount64()));
  LeaveCriticalSection(&m_tickLock);
  return r;
}

void TickCount64::ThreadMain() {
  while (WaitForSingleObject(m_stop, 0x7FFFFFFF) == WAIT_TIMEOUT) Get();
}

// The event stays signalled until a wait takes it, so a stop sent while the thread is not sleeping
// is not lost.
void TickCount64::SignalStop() { SetEvent(m_stop); }

namespace {

using GetTickCount64Fn = ULONGLONG (*)();

// Creates the object once, on the first call, but does not start it; TickCount64::Get does that.
TickCount64* TickThread() {
  static TickCount64* const s_thread = [] {
    auto* t = new ThreadFinal<TickCount64>;
    t->AddRef();
    t->Setup(ThreadFinal<TickCount64>::kFlags, 0x10000);
    // The process's use is never given back: the tick thread sleeps for
    // the life of the process.
    return t;
  }();
  return s_thread;
}

}  // namespace

uint64_t GetTickCount64Compat() {
  // Looked up once, on the first call. The tick thread is needed only when the lookup gives null.
  static const GetTickCount64Fn s_fn = reinterpret_cast<GetTickCount64Fn>(GetProcAddress(GetModuleHandleW(u"Kernel32.dll"), "GetTickCount64"));
  if (s_fn) return s_fn();
  return TickThread()->Get();
}
