#include "platform/Fiber.h"

#include "platform/LastError.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <vector>

// g++ announces AddressSanitizer with __SANITIZE_ADDRESS__, clang with
// __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define KRO_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KRO_ASAN_FIBERS 1
#endif
#endif
#if defined(KRO_ASAN_FIBERS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
// ThreadSanitizer keeps a shadow stack and a clock per fiber: it has to be
// told of every fiber and every switch, or a switch looks like a return
// into foreign frames.
#if defined(__SANITIZE_THREAD__)
#define KRO_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KRO_TSAN_FIBERS 1
#endif
#endif
#if defined(KRO_TSAN_FIBERS)
#include <sanitizer/tsan_interface.h>
#endif

extern "C" void kro_fiber_switch(void** saveSp, void* loadSp);
extern "C" void kro_fiber_start();

namespace {

// The part of the C++ run time's per-thread exception record that a switch
// has to carry: the chain of caught exceptions and the uncaught count
// (the layout of __cxa_eh_globals on x86-64).
struct EhState {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
};

EhState* ThreadEhState() { return reinterpret_cast<EhState*>(abi::__cxa_get_globals()); }

struct Fiber {
  void* parameter;  // first, where the fiber's data lives on Windows too
  void* sp = nullptr;
  LPFIBER_START_ROUTINE start = nullptr;
  char* mapping = nullptr;  // guard page + stack; null for a converted thread
  size_t mappingSize = 0;
  char* stackBase = nullptr;
  size_t stackSize = 0;
  EhState eh{nullptr, 0};
  void* fakeStack = nullptr;  // AddressSanitizer's, while switched away
  void* tsanFiber = nullptr;  // ThreadSanitizer's fiber
};

thread_local Fiber* t_current = nullptr;
thread_local Fiber* t_threadFiber = nullptr;

// The PROT_NONE region below every fiber stack: larger than any frame the
// code may have (frames are probed page by page besides, as everything is
// built with -fstack-clash-protection), so no frame can step over it into
// the neighbouring mapping, which may be another fiber's live stack.
constexpr size_t kFiberGuard = size_t{64} << 10;

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Stacks freed on this thread, kept for the next fibers it makes.
class StackPool {
 public:
  ~StackPool() {
    // The main thread's pool goes only when the process exits and the
    // system takes the whole address space back at once: unmapping stack by
    // stack would add a TLB shoot-down per stack to every exit.
    if (gettid() == getpid()) return;
    for (const Stack& s : m_free) munmap(s.mapping, s.size);
  }
  // The most recently freed stack of that size (its pages are likely still
  // in the cache).
  char* Take(size_t size) {
    for (size_t i = m_free.size(); i-- > 0;) {
      if (m_free[i].size == size) {
        char* mapping = m_free[i].mapping;
        m_free.erase(m_free.begin() + static_cast<std::ptrdiff_t>(i));
        return mapping;
      }
    }
    return nullptr;
  }
  void Give(char* mapping, size_t size) {
    if (m_free.size() >= kKeep) {
      munmap(mapping, size);
      return;
    }
    m_free.push_back(Stack{mapping, size});
  }

 private:
  static constexpr size_t kKeep = 64;
  struct Stack {
    char* mapping;
    size_t size;
  };
  std::vector<Stack> m_free;
};

thread_local StackPool t_pool;

void ReadFloatControl(uint32_t* mxcsr, uint16_t* fpucw) {
  asm volatile("stmxcsr %0" : "=m"(*mxcsr));
  asm volatile("fnstcw %0" : "=m"(*fpucw));
}

}  // namespace

extern "C" [[noreturn]] void kro_fiber_main(Fiber* fiber) noexcept {
#if defined(KRO_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  fiber->start(fiber->parameter);
  // A fiber function has nowhere to return to.
  std::terminate();
}

namespace plat {

size_t FiberGuardSize() { return kFiberGuard; }

void* FiberStackBase(LPVOID fiber, size_t* size) {
  auto* f = static_cast<Fiber*>(fiber);
  *size = f->stackSize;
  return f->mapping ? f->stackBase : nullptr;
}

}  // namespace plat

LPVOID ConvertThreadToFiber(LPVOID parameter) {
  if (t_current) {
    SetLastError(ERROR_ALREADY_FIBER);
    return nullptr;
  }
  auto* f = new Fiber{};
  f->parameter = parameter;
#if defined(KRO_ASAN_FIBERS)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    f->stackBase = static_cast<char*>(base);
    f->stackSize = size;
    pthread_attr_destroy(&attr);
  }
#endif
#if defined(KRO_TSAN_FIBERS)
  f->tsanFiber = __tsan_get_current_fiber();
#endif
  t_current = t_threadFiber = f;
  return f;
}

BOOL ConvertFiberToThread() {
  if (!t_threadFiber) {
    SetLastError(ERROR_ALREADY_THREAD);
    return FALSE;
  }
  delete t_threadFiber;
  t_threadFiber = t_current = nullptr;
  return TRUE;
}

LPVOID CreateFiberEx(SIZE_T commitSize, SIZE_T reserveSize, DWORD, LPFIBER_START_ROUTINE start,
                     LPVOID parameter) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t page = PageSize();
  const size_t guard = plat::FiberGuardSize();
  size_t size = reserveSize > commitSize ? reserveSize : commitSize;
  if (size < plat::kFiberStackFloor) size = plat::kFiberStackFloor;
  size = (size + page - 1) & ~(page - 1);
  const size_t mappingSize = size + guard;

  char* mapping = t_pool.Take(mappingSize);
  if (mapping) {
#if defined(KRO_ASAN_FIBERS)
    // A fiber deleted while suspended leaves its frames' poisoning behind.
    __asan_unpoison_memory_region(mapping + guard, size);
#endif
  } else {
    void* m = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    mapping = static_cast<char*>(m);
    if (mprotect(mapping, guard, PROT_NONE) != 0) {
      munmap(mapping, mappingSize);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }

  auto* f = new Fiber{};
  f->parameter = parameter;
  f->start = start;
  f->mapping = mapping;
  f->mappingSize = mappingSize;
  f->stackBase = mapping + guard;
  f->stackSize = size;

  // The first switch to the fiber "returns" into kro_fiber_start with r12
  // holding the fiber; the frame below matches what kro_fiber_switch pops.
  auto* top = reinterpret_cast<uint64_t*>(f->stackBase + size);  // 16-byte aligned
  uint64_t* slot = top - 3;  // return address; slot + 1 is 16-byte aligned
  top[-1] = 0;
  top[-2] = 0;
  slot[0] = reinterpret_cast<uint64_t>(&kro_fiber_start);
  slot[-1] = 0;                                  // rbp
  slot[-2] = 0;                                  // rbx
  slot[-3] = reinterpret_cast<uint64_t>(f);     // r12
  slot[-4] = 0;                                  // r13
  slot[-5] = 0;                                  // r14
  slot[-6] = 0;                                  // r15
  uint32_t mxcsr;
  uint16_t fpucw;
  ReadFloatControl(&mxcsr, &fpucw);
  slot[-7] = static_cast<uint64_t>(mxcsr) | (static_cast<uint64_t>(fpucw) << 32);
  f->sp = slot - 7;
#if defined(KRO_TSAN_FIBERS)
  f->tsanFiber = __tsan_create_fiber(0);
#endif
  return f;
}

void SwitchToFiber(LPVOID fiber) {
  Fiber* from = t_current;
  auto* to = static_cast<Fiber*>(fiber);
  if (!from || !to) std::terminate();  // only a fiber can switch, and only to one
  if (from == to) return;
  EhState* eh = ThreadEhState();
  from->eh = *eh;
  *eh = to->eh;
  t_current = to;
#if defined(KRO_ASAN_FIBERS)
  __sanitizer_start_switch_fiber(&from->fakeStack, to->stackBase, to->stackSize);
#endif
#if defined(KRO_TSAN_FIBERS)
  __tsan_switch_to_fiber(to->tsanFiber, 0);
#endif
  kro_fiber_switch(&from->sp, to->sp);
#if defined(KRO_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(from->fakeStack, nullptr, nullptr);
#endif
}

void DeleteFiber(LPVOID fiber) {
  auto* f = static_cast<Fiber*>(fiber);
  if (!f) return;
  if (f == t_current) std::terminate();  // the running fiber cannot free its own stack
  if (f == t_threadFiber) return;        // freed by ConvertFiberToThread
#if defined(KRO_TSAN_FIBERS)
  __tsan_destroy_fiber(f->tsanFiber);
#endif
  if (f->mapping) t_pool.Give(f->mapping, f->mappingSize);
  delete f;
}

LPVOID GetCurrentFiber() { return t_current; }
