// Structured exceptions as C++ exceptions.
//
// Each thread and fiber entry installs the translator first thing; from then
// on a hardware fault of that thread (an integer division by zero, a read
// through a null pointer, ...) is thrown as one of the classes below, so the
// catch sites of the system treat it like any other std::exception and
// report its what() text. Access violations away from the null page,
// guard-page violations and stack overflows are not translated: the
// translator asks for a crash dump and the fault ends the process.
//
// Code that must survive a translated fault is compiled with
// -fnon-call-exceptions (see platform/SeTranslator.h).
#pragma once

#include "base/NoCrtAbortMessage.h"
#include "platform/SeTranslator.h"

#include <exception>

class StructuredException : public std::exception {
 public:
  explicit StructuredException(unsigned code) noexcept : m_code(code) {}
  StructuredException(const StructuredException&) noexcept = default;

  unsigned Code() const noexcept { return m_code; }

  // The name of the code ("EXCEPTION_INT_DIVIDE_BY_ZERO"), or
  // "unrecognized structured exception".
  const char* what() const noexcept override;

 private:
  unsigned m_code;
};

// One class per translated code.
#define KRO_SE_CLASS(Name, Code)                                    \
  class Name : public StructuredException {                          \
   public:                                                           \
    Name() noexcept : StructuredException(Code) {}                   \
    Name(const Name&) noexcept = default;                            \
  }

KRO_SE_CLASS(SE_DatatypeMisalignment, EXCEPTION_DATATYPE_MISALIGNMENT);
KRO_SE_CLASS(SE_Breakpoint, EXCEPTION_BREAKPOINT);
KRO_SE_CLASS(SE_SingleStep, EXCEPTION_SINGLE_STEP);
KRO_SE_CLASS(SE_InPageError, EXCEPTION_IN_PAGE_ERROR);
KRO_SE_CLASS(SE_InvalidHandle, EXCEPTION_INVALID_HANDLE);
KRO_SE_CLASS(SE_IllegalInstruction, EXCEPTION_ILLEGAL_INSTRUCTION);
KRO_SE_CLASS(SE_NoncontinuableException, EXCEPTION_NONCONTINUABLE_EXCEPTION);
KRO_SE_CLASS(SE_InvalidDisposition, EXCEPTION_INVALID_DISPOSITION);
KRO_SE_CLASS(SE_ArrayBoundsExceeded, EXCEPTION_ARRAY_BOUNDS_EXCEEDED);
KRO_SE_CLASS(SE_FltDenormalOperand, EXCEPTION_FLT_DENORMAL_OPERAND);
KRO_SE_CLASS(SE_FltDivideByZero, EXCEPTION_FLT_DIVIDE_BY_ZERO);
KRO_SE_CLASS(SE_FltInexactResult, EXCEPTION_FLT_INEXACT_RESULT);
KRO_SE_CLASS(SE_FltInvalidOperation, EXCEPTION_FLT_INVALID_OPERATION);
KRO_SE_CLASS(SE_FltOverflow, EXCEPTION_FLT_OVERFLOW);
KRO_SE_CLASS(SE_FltStackCheck, EXCEPTION_FLT_STACK_CHECK);
KRO_SE_CLASS(SE_FltUnderflow, EXCEPTION_FLT_UNDERFLOW);
KRO_SE_CLASS(SE_IntDivideByZero, EXCEPTION_INT_DIVIDE_BY_ZERO);
KRO_SE_CLASS(SE_IntOverflow, EXCEPTION_INT_OVERFLOW);
KRO_SE_CLASS(SE_PrivInstruction, EXCEPTION_PRIV_INSTRUCTION);

#undef KRO_SE_CLASS

// The access violations; only the null-pointer ones are ever thrown.
class SE_AccessViolation : public StructuredException {
 public:
  SE_AccessViolation(const SE_AccessViolation&) noexcept = default;

 protected:
  SE_AccessViolation() noexcept : StructuredException(EXCEPTION_ACCESS_VIOLATION) {}
};

class SE_NullPointerAccess : public SE_AccessViolation {
 public:
  SE_NullPointerAccess(const SE_NullPointerAccess&) noexcept = default;
  const char* what() const noexcept override { return "Null pointer access"; }

 protected:
  SE_NullPointerAccess() noexcept = default;
};

class SE_NullPointerRead : public SE_NullPointerAccess {
 public:
  SE_NullPointerRead() noexcept = default;
  SE_NullPointerRead(const SE_NullPointerRead&) noexcept = default;
  const char* what() const noexcept override { return "Null pointer read"; }
};

class SE_NullPointerWrite : public SE_NullPointerAccess {
 public:
  SE_NullPointerWrite() noexcept = default;
  SE_NullPointerWrite(const SE_NullPointerWrite&) noexcept = default;
  const char* what() const noexcept override { return "Null pointer write"; }
};

// The translator: throws the class of the code, or asks for a dump and
// returns (guard page, stack overflow, access violations away from the null
// page).
void TranslateStructuredException(unsigned code, EXCEPTION_POINTERS* info);

// Writes the report of the structured exception (SeAbortMessage), then
// translates it.
void ReportAndTranslateStructuredException(unsigned code, EXCEPTION_POINTERS* info);

// Installs ReportAndTranslateStructuredException for mode 1 and
// TranslateStructuredException for any other mode, on the calling thread;
// returns the translator it replaces.
_se_translator_function InstallSeTranslator(int mode);

// Installs TranslateStructuredException for its lifetime and then puts the
// previous translator back.
class ScopedSeTranslator : NoCopy {
 public:
  ScopedSeTranslator() : m_previous(_set_se_translator(&TranslateStructuredException)) {}
  ~ScopedSeTranslator() { _set_se_translator(m_previous); }

 private:
  _se_translator_function m_previous;
};

// The report of a structured exception: written into the shared report
// buffer, so reports of several threads come one after the other and none
// needs the heap.
class SeAbortMessage : public NoCrtAbortMessage {
 public:
  explicit SeAbortMessage(unsigned code) : m_code(code) {}

  void Write() override { WriteSharedBuffer(); }
  const char* Caption() const override { return "Structured exception"; }
  void Format(const char* exePath, char* out, size_t capacity) override;

  // Drops the frames of the exception dispatch from the start of a report's
  // call-stack text (zero terminated, changed in place): when the first
  // eight lines begin with the program's module name and the ninth does not,
  // the eight go, and of the "ntdll.dll" or "USER32.dll" lines that follow
  // only the last stays.
  static void TrimDispatchFrames(char* stack, const char* moduleName);

 private:
  unsigned m_code;
};
