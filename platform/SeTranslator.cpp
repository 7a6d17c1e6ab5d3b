#include "platform/SeTranslator.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace {
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Room for the handler, the translator and the start of a C++ throw.
constexpr size_t kAltStackSize = 64 * 1024;

// A fault this far below (or above) the stack pointer is taken for a stack
// overflow: the frame being built ran into the guard below the stack.
constexpr ULONG_PTR kStackOverflowWindow = 64 * 1024;

// x86-64 page-fault error code bits (REG_ERR).
constexpr greg_t kPageFaultWrite = 0x2;
constexpr greg_t kPageFaultFetch = 0x10;
constexpr greg_t kTrapPageFault = 14;

thread_local _se_translator_function t_translator = nullptr;

// The handlers that were installed before ours, one per fault signal.
struct sigaction g_previous[sizeof kFaultSignals / sizeof kFaultSignals[0]];
std::once_flag g_installOnce;

// The thread's alternate signal stack, released when the thread ends.
class AltStack {
 public:
  void Ensure() {
    if (m_base) return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // set up by someone else
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    // The lowest page stays a guard, so an overflow of the handler faults.
    mprotect(p, page, PROT_NONE);
    stack_t ss;
    ss.ss_sp = static_cast<char*>(p) + page;
    ss.ss_size = kAltStackSize;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(p, kAltStackSize + page);
      return;
    }
    m_base = p;
    m_size = kAltStackSize + page;
  }

  ~AltStack() {
    if (!m_base) return;
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(m_base, m_size);
  }

 private:
  void* m_base = nullptr;
  size_t m_size = 0;
};

thread_local AltStack t_altStack;

int SignalIndex(int sig) {
  for (size_t i = 0; i < sizeof kFaultSignals / sizeof kFaultSignals[0]; ++i)
    if (kFaultSignals[i] == sig) return static_cast<int>(i);
  return -1;
}

void DescribeSegv(const siginfo_t* si, const ucontext_t* uc, EXCEPTION_RECORD* rec) {
  const greg_t err = uc->uc_mcontext.gregs[REG_ERR];
  const bool pageFault = uc->uc_mcontext.gregs[REG_TRAPNO] == kTrapPageFault;
  ULONG_PTR access = 0;
  if (pageFault && (err & kPageFaultFetch))
    access = 8;
  else if (pageFault && (err & kPageFaultWrite))
    access = 1;
  // A general-protection fault (a non-canonical address) does not tell the
  // address; Windows reports all ones then.
  const ULONG_PTR addr = si->si_code == SI_KERNEL ? ~ULONG_PTR{0} : reinterpret_cast<ULONG_PTR>(si->si_addr);
  const ULONG_PTR sp = static_cast<ULONG_PTR>(uc->uc_mcontext.gregs[REG_RSP]);
  const bool nearStackPointer =
      si->si_code != SI_KERNEL && addr + kStackOverflowWindow >= sp && addr <= sp + kStackOverflowWindow;
  rec->ExceptionCode = nearStackPointer ? EXCEPTION_STACK_OVERFLOW : EXCEPTION_ACCESS_VIOLATION;
  rec->NumberParameters = 2;
  rec->ExceptionInformation[0] = access;
  rec->ExceptionInformation[1] = addr;
}

DWORD FpeCode(int siCode) {
  switch (siCode) {
    case FPE_INTDIV:
      return EXCEPTION_INT_DIVIDE_BY_ZERO;
    case FPE_INTOVF:
      return EXCEPTION_INT_OVERFLOW;
    case FPE_FLTDIV:
      return EXCEPTION_FLT_DIVIDE_BY_ZERO;
    case FPE_FLTOVF:
      return EXCEPTION_FLT_OVERFLOW;
    case FPE_FLTUND:
      return EXCEPTION_FLT_UNDERFLOW;
    case FPE_FLTRES:
      return EXCEPTION_FLT_INEXACT_RESULT;
    case FPE_FLTSUB:
      return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
    default:  // FPE_FLTINV and anything the kernel adds later
      return EXCEPTION_FLT_INVALID_OPERATION;
  }
}

void DescribeFault(int sig, const siginfo_t* si, const ucontext_t* uc, EXCEPTION_RECORD* rec) {
  std::memset(rec, 0, sizeof *rec);
  rec->ExceptionAddress = reinterpret_cast<PVOID>(uc->uc_mcontext.gregs[REG_RIP]);
  switch (sig) {
    case SIGSEGV:
      DescribeSegv(si, uc, rec);
      break;
    case SIGBUS:
      if (si->si_code == BUS_ADRALN) {
        rec->ExceptionCode = EXCEPTION_DATATYPE_MISALIGNMENT;
      } else {
        // A mapped file whose page cannot be read (truncated, I/O error).
        rec->ExceptionCode = EXCEPTION_IN_PAGE_ERROR;
        rec->NumberParameters = 2;
        rec->ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(si->si_addr);
      }
      break;
    case SIGFPE:
      rec->ExceptionCode = FpeCode(si->si_code);
      break;
    default:  // SIGILL
      rec->ExceptionCode = (si->si_code == ILL_PRVOPC || si->si_code == ILL_PRVREG) ? EXCEPTION_PRIV_INSTRUCTION
                                                                                       : EXCEPTION_ILLEGAL_INSTRUCTION;
      break;
  }
}

// Hands the signal to the handler that was there before ours, for good: the
// process is about to end with it.
void PassOn(int sig, siginfo_t* si) {
  const int i = SignalIndex(sig);
  if (i >= 0) sigaction(sig, &g_previous[i], nullptr);
  else signal(sig, SIG_DFL);
  // A fault re-executes the faulting instruction on return and meets the
  // restored handler there; a signal that was sent has to be raised again.
  if (si->si_code <= 0) raise(sig);
}

void FaultHandler(int sig, siginfo_t* si, void* context) {
  // si_code > 0: raised by the kernel for a fault of this thread, not sent.
  const _se_translator_function translator = t_translator;
  if (translator && si->si_code > 0) {
    EXCEPTION_RECORD rec;
    DescribeFault(sig, si, static_cast<ucontext_t*>(context), &rec);
    EXCEPTION_POINTERS info{&rec, static_cast<CONTEXT*>(context)};
    // A throw leaves from here through the signal frame into the faulting
    // code. The signal is not blocked while the handler runs (SA_NODEFER),
    // so nothing needs restoring on that way out.
    translator(rec.ExceptionCode, &info);
  }
  PassOn(sig, si);
}

void InstallHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = &FaultHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof kFaultSignals / sizeof kFaultSignals[0]; ++i)
    sigaction(kFaultSignals[i], &sa, &g_previous[i]);
}
}  // namespace

_se_translator_function _set_se_translator(_se_translator_function translator) {
  std::call_once(g_installOnce, InstallHandlers);
  t_altStack.Ensure();
  const _se_translator_function previous = t_translator;
  t_translator = translator;
  return previous;
}
