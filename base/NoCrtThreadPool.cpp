#include "base/NoCrtThreadPool.h"

#include <atomic>
#include <cerrno>
#include <new>

#include "base/Ensure.h"
#include "base/NoCrtSecDescr.h"
#include "base/WException.h"
#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/Wait.h"

namespace {

constexpr DWORD kDefaultIdleTimeout = 60000;
constexpr unsigned kPoolStackSize = 0x20000;

struct Block;

struct Slot {
  Block* block;
  HANDLE wakeEvent;
  NoCrtThreadPool::Callback callback;
  void* context;
};

struct Block {
  Block* prev = nullptr;
  Block* next = nullptr;
  uint64_t usedMask = 0;
  uint64_t idleMask = 0;
  Slot slots[64] = {};
};

struct PoolState {
  std::atomic<int32_t> initState{0};  // 0 not initialised, 1 being initialised, 2 ready
  CRITICAL_SECTION cs;
  Block* head = nullptr;
  NoCrtSecDescr* security = nullptr;  // counted reference, or none
  std::atomic<DWORD> idleTimeout{kDefaultIdleTimeout};
};

// Lives for the whole process: pool threads may still run while static
// destructors do, so the state is never destroyed.
PoolState& Pool() {
  static PoolState* const s_pool = new PoolState;
  return *s_pool;
}

void Initialise() {
  PoolState& p = Pool();
  for (;;) {
    int32_t state = p.initState.load(std::memory_order_acquire);
    if (state == 2) return;
    int32_t expected = 0;
    if (state == 0 && p.initState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) break;
    SwitchToThread();
  }
  InitializeCriticalSection(&p.cs);
  p.initState.exchange(2, std::memory_order_acq_rel);
}

int LowestSetBit(uint64_t mask) { return __builtin_ctzll(mask); }

uint64_t Bit(int i) { return uint64_t(1) << i; }

// Takes the block out of the list. Caller holds the lock.
void Unlink(PoolState& p, Block* b) {
  if (b->prev) b->prev->next = b->next;
  if (b->next) b->next->prev = b->prev;
  if (p.head == b) p.head = b->next;
  if (p.head) p.head->prev = nullptr;
}

// Clears the slot's bits and frees its block when nothing else uses it.
// Caller holds the lock.
void ReturnSlot(PoolState& p, Slot* slot) {
  Block* b = slot->block;
  const int i = static_cast<int>(slot - b->slots);
  b->usedMask &= ~Bit(i);
  b->idleMask &= ~Bit(i);
  *slot = Slot{};
  if (b->usedMask == 0) {
    Unlink(p, b);
    delete b;
  }
}

void ThreadRun(Slot* slot) {
  PoolState& p = Pool();
  for (;;) {
    slot->callback(slot->context);

    EnterCriticalSection(&p.cs);
    Block* b = slot->block;
    const uint64_t bit = Bit(static_cast<int>(slot - b->slots));
    b->idleMask |= bit;
    const HANDLE wake = slot->wakeEvent;
    LeaveCriticalSection(&p.cs);

    const DWORD r = WaitForSingleObject(wake, p.idleTimeout.load(std::memory_order_relaxed));
    const bool timedOut = r == WAIT_TIMEOUT;
    KRO_ENSURE_ABORT_TEXT(r == WAIT_OBJECT_0 || timedOut,
                          "!\"NoCrtThreadPool::ThreadRun(): WaitForSinglObject() has failed\"",
                          "`anonymous-namespace'::ThreadRun");

    EnterCriticalSection(&p.cs);
    if (b->idleMask & bit) {
      // Nobody handed this thread work: it ends.
      ReturnSlot(p, slot);
      LeaveCriticalSection(&p.cs);
      CloseHandle(wake);
      return;
    }
    LeaveCriticalSection(&p.cs);

    if (timedOut) {
      // Work was handed over just as the wait timed out: its wake-up is
      // still pending; take it so the next idle wait does not see it.
      const DWORD r2 = WaitForSingleObject(wake, INFINITE);
      KRO_ENSURE_ABORT_TEXT(r2 == WAIT_OBJECT_0,
                            "!\"NoCrtThreadPool::ThreadRun(): WaitForSinglObject() has failed\"",
                            "`anonymous-namespace'::ThreadRun");
    }
  }
}

unsigned ThreadEntry(void* param) {
  // A callback reports its own failures through its context. An exception
  // that leaves one is a fault: it is not swallowed but ends the process
  // through the terminate handler (a crash-dump request and its report),
  // as it would on any thread of this system.
  TerminateHandlerGuard terminate;
  ThreadRun(static_cast<Slot*>(param));
  _endthreadex(0);
  return 0;
}

DWORD LastErrorFromErrno(int err) {
  if (err == EINVAL) return ERROR_INVALID_PARAMETER;
  if (err == EACCES) return ERROR_ACCESS_DENIED;
  return ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace

NoCrtThreadPool::Status& NoCrtThreadPool::QueueWork(Status& status, Callback callback, void* context) {
  status = Status{};
  Initialise();
  PoolState& p = Pool();

  EnterCriticalSection(&p.cs);
  for (Block* b = p.head; b; b = b->next) {
    if (b->idleMask) {
      const int i = LowestSetBit(b->idleMask);
      b->idleMask &= ~Bit(i);
      Slot* slot = &b->slots[i];
      slot->callback = callback;
      slot->context = context;
      const HANDLE wake = slot->wakeEvent;
      LeaveCriticalSection(&p.cs);
      SetEvent(wake);
      return status;
    }
  }

  // No idle thread: a free slot for a new one.
  Block* block = nullptr;
  Block* last = nullptr;
  for (Block* b = p.head; b; b = b->next) {
    last = b;
    if (b->usedMask != ~uint64_t(0)) {
      block = b;
      break;
    }
  }
  if (!block) {
    block = new (std::nothrow) Block;
    if (!block) {
      status.kind = Status::kAllocFailed;
      status.code = ERROR_NOT_ENOUGH_MEMORY;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      LeaveCriticalSection(&p.cs);
      return status;
    }
    block->prev = last;
    if (last)
      last->next = block;
    else
      p.head = block;
  }
  const int i = LowestSetBit(~block->usedMask);
  block->usedMask |= Bit(i);
  Slot* slot = &block->slots[i];
  NoCrtSecDescr* security = p.security;
  if (security) security->AddRef();
  slot->block = block;
  slot->callback = callback;
  slot->context = context;
  slot->wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!slot->wakeEvent) {
    status.kind = Status::kWakeEventFailed;
    status.code = static_cast<int32_t>(GetLastError());
  }
  LeaveCriticalSection(&p.cs);

  if (status.Ok()) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof(sa);
    sa.lpSecurityDescriptor = security ? security->GetSecurityDescriptor() : nullptr;
    sa.bInheritHandle = FALSE;
    errno = 0;
    const uintptr_t thread = _beginthreadex(&sa, kPoolStackSize, &ThreadEntry, slot,
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) {
      status.kind = Status::kThreadFailed;
      status.code = errno;
    } else {
      CloseHandle(reinterpret_cast<HANDLE>(thread));
    }
  }

  if (!status.Ok()) {
    {
      if (slot->wakeEvent) CloseHandle(slot->wakeEvent);
      EnterCriticalSection(&p.cs);
      ReturnSlot(p, slot);
      LeaveCriticalSection(&p.cs);
    }
    SetLastError(status.kind == Status::kThreadFailed ? LastErrorFromErrno(status.code)
                                                      : static_cast<DWORD>(status.code));
  }
  if (security) security->Release();
  return status;
}

void NoCrtThreadPool::SetSecurityDescriptor(NoCrtSecDescr* holder) {
  Initialise();
  PoolState& p = Pool();
  if (holder) holder->AddRef();
  EnterCriticalSection(&p.cs);
  NoCrtSecDescr* old = p.security;
  p.security = holder;
  LeaveCriticalSection(&p.cs);
  if (old) old->Release();
}

void NoCrtThreadPool::SetIdleTimeout(DWORD milliseconds) {
  Pool().idleTimeout.store(milliseconds, std::memory_order_relaxed);
}

DWORD NoCrtThreadPool::GetIdleTimeout() { return Pool().idleTimeout.load(std::memory_order_relaxed); }

uint32_t NoCrtThreadPool::ThreadCount() {
  Initialise();
  PoolState& p = Pool();
  EnterCriticalSection(&p.cs);
  uint32_t n = 0;
  for (Block* b = p.head; b; b = b->next) n += static_cast<uint32_t>(__builtin_popcountll(b->usedMask));
  LeaveCriticalSection(&p.cs);
  return n;
}

uint32_t NoCrtThreadPool::IdleThreadCount() {
  Initialise();
  PoolState& p = Pool();
  EnterCriticalSection(&p.cs);
  uint32_t n = 0;
  for (Block* b = p.head; b; b = b->next) n += static_cast<uint32_t>(__builtin_popcountll(b->idleMask));
  LeaveCriticalSection(&p.cs);
  return n;
}
