// Structured exceptions: hardware faults delivered to a per-thread
// translator function, under the run-time library's Windows names.
//
// Here faults arrive as the synchronous signals SIGSEGV, SIGBUS, SIGFPE and
// SIGILL. The first _set_se_translator installs one process-wide handler for
// them, and every thread that installs a translator gets an alternate signal
// stack, so that even a stack overflow can be handled. For a fault on a
// thread with a translator, the handler describes the fault as an exception
// record with the Windows code and parameters and calls the translator.
//
// - When the translator throws, the C++ exception leaves the handler and
//   unwinds the faulting code like any other throw. That needs the faulting
//   function compiled with -fnon-call-exceptions (its faulting instructions
//   then have unwind entries); a function without them that has clean-ups to
//   run ends the process through std::terminate instead of skipping them.
// - When the translator returns, or the thread has none, the fault is not
//   handled: the handler that was installed before ours (normally the
//   system's default action, which ends the process with the signal and a
//   core dump) takes it.
// - Signals sent by other processes or by kill() are never translated.
//
// A throw out of a SIGFPE handler leaves the floating-point control state
// as the signal handler found it (the defaults): code that unmasks
// floating-point exceptions sets them again after catching one.
#pragma once

#include "platform/WinTypes.h"

#define EXCEPTION_MAXIMUM_PARAMETERS 15

// Windows exception codes.
#define EXCEPTION_GUARD_PAGE 0x80000001u
#define EXCEPTION_DATATYPE_MISALIGNMENT 0x80000002u
#define EXCEPTION_BREAKPOINT 0x80000003u
#define EXCEPTION_SINGLE_STEP 0x80000004u
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_INVALID_HANDLE 0xC0000008u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_NONCONTINUABLE_EXCEPTION 0xC0000025u
#define EXCEPTION_INVALID_DISPOSITION 0xC0000026u
#define EXCEPTION_ARRAY_BOUNDS_EXCEEDED 0xC000008Cu
#define EXCEPTION_FLT_DENORMAL_OPERAND 0xC000008Du
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INEXACT_RESULT 0xC000008Fu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_FLT_OVERFLOW 0xC0000091u
#define EXCEPTION_FLT_STACK_CHECK 0xC0000092u
#define EXCEPTION_FLT_UNDERFLOW 0xC0000093u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u
#define EXCEPTION_PRIV_INSTRUCTION 0xC0000096u
#define EXCEPTION_STACK_OVERFLOW 0xC00000FDu

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

// The processor state of the fault; here it is the signal's ucontext_t.
struct CONTEXT;

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  CONTEXT* ContextRecord;
};

typedef void (*_se_translator_function)(unsigned int code, EXCEPTION_POINTERS* info);

// Installs the calling thread's translator (null: none) and returns the one
// it replaces. Access violations carry two parameters: 0 for a read, 1 for a
// write or 8 for an execution, and the address (all ones when the processor
// does not tell it, as for a non-canonical address). A fault close below the
// stack pointer is reported as EXCEPTION_STACK_OVERFLOW.
_se_translator_function _set_se_translator(_se_translator_function translator);
