// The exception hierarchy of the system. Every class reaches
// std::exception exactly once (virtual bases), so a handler for
// std::exception or WException catches all of them. Descriptions are wide
// (UTF-16) texts; what() gives them in the ANSI code page (UTF-8 here).
#pragma once

#include <exception>

#include "base/CallStack.h"
#include "base/ErrCls.h"
#include "base/OpCx.h"
#include "base/basic_ncstring.h"

class WException : public virtual std::exception {
 public:
  WException() = default;
  WException(const WException& x) : std::exception(x), m_ansi(x.m_ansi) {}
  WException& operator=(const WException&) = delete;
  ~WException() override = default;

  // The description converted to the ANSI code page on first use;
  // "[WException: conversion of exception description to ANSI code page
  // failed]" when the conversion fails.
  const char* what() const noexcept override;

  // The description, valid as long as the exception object lives.
  virtual SeqPtr<WCHAR> GetDescription() const = 0;

 protected:
  mutable basic_ncstring<char> m_ansi;
};

// Description: a wide string moved in at construction.
class WStrException : public virtual WException {
 public:
  explicit WStrException(basic_ncstring<WCHAR>&& desc) : m_desc(static_cast<basic_ncstring<WCHAR>&&>(desc)) {}
  explicit WStrException(SeqPtr<WCHAR> desc) : m_desc(desc) {}
  WStrException(const WStrException&) = default;
  SeqPtr<WCHAR> GetDescription() const override { return m_desc.AsSeq(); }

 protected:
  basic_ncstring<WCHAR> m_desc;
};

// Description: a literal that outlives the object.
class WLitException : public virtual WException {
 public:
  explicit WLitException(SeqPtr<WCHAR> lit) : m_lit(lit) {}
  WLitException(const WLitException&) = default;
  SeqPtr<WCHAR> GetDescription() const override { return m_lit; }

 protected:
  SeqPtr<WCHAR> m_lit;
};

// A Windows failure: error class, operation ("CreateFile()"), 64-bit code
// (Win32 codes unsigned 32-bit, NT status and HRESULT sign-extended),
// extended info and the lazily built description.
class SystemError : public WException {
 public:
  SystemError(uint32_t errCls, SeqPtr<WCHAR> operation, uint64_t code)
      : m_errCls(errCls), m_operation(operation), m_code(code) {}
  SystemError(ErrCls errCls, SeqPtr<WCHAR> operation, uint64_t code)
      : SystemError(static_cast<uint32_t>(errCls), operation, code) {}
  SystemError(const SystemError&) = default;

  uint32_t GetErrCls() const { return m_errCls; }
  SeqPtr<WCHAR> GetOperation() const { return m_operation.AsSeq(); }
  uint64_t GetCode() const { return m_code; }
  SeqPtr<WCHAR> GetExtendedInfo() const { return m_extInfo.AsSeq(); }
  void SetExtendedInfo(SeqPtr<WCHAR> info) { m_extInfo.assign(info); }

  // The system's message for the code, else the built-in text, else the
  // code label and ".".
  basic_ncstring<WCHAR> GetErrorMessage() const;

  // Operation, " failed: ", FormatErrorText(class, code) [, " Extended info:
  // " and the extended info]; the error text alone without an operation.
  SeqPtr<WCHAR> GetDescription() const override;

  // The class used for formatting: 2 and 15 stay, any other becomes 16.
  uint32_t FormatKind() const { return (m_errCls == 2 || m_errCls == 15) ? m_errCls : 16; }

 protected:
  uint32_t m_errCls;
  basic_ncstring<WCHAR> m_operation;
  uint64_t m_code;
  basic_ncstring<WCHAR> m_extInfo;
  mutable basic_ncstring<WCHAR> m_descCache;
};

// Error class 2: a Win32 error code (stored unsigned).
class WinApiError : public SystemError {
 public:
  WinApiError(SeqPtr<WCHAR> operation, DWORD code) : SystemError(2u, operation, code) {}
  explicit WinApiError(DWORD code) : SystemError(2u, SeqPtr<WCHAR>(), code) {}
  WinApiError(const WinApiError&) = default;
};

// Error class 15: an NT status (stored sign-extended: 0xC0000008 is kept as
// 0xFFFFFFFFC0000008).
class NtStatusError : public SystemError {
 public:
  NtStatusError(SeqPtr<WCHAR> operation, NTSTATUS status)
      : SystemError(15u, operation, static_cast<uint64_t>(static_cast<int64_t>(status))) {}
  NtStatusError(const NtStatusError&) = default;
};

class N2WException : public WException {
 public:
  SeqPtr<WCHAR> GetDescription() const override { return u"Narrow-to-wide conversion failed"; }
};

class W2NException : public WException {
 public:
  SeqPtr<WCHAR> GetDescription() const override { return u"Wide-to-narrow conversion failed"; }
};

// A text and an operation context's messages.
class OpEx : public OpCx, public virtual WException {
 public:
  OpEx(SeqPtr<WCHAR> text, const OpCx& msgs) : m_text(text) { AddAll(msgs); }
  OpEx(const OpEx&) = default;

  // Built on every call: text, "\n" when the text is not empty, does not end
  // with a line feed and there is a message, then the messages joined with
  // prefix "- " and separator "\n".
  SeqPtr<WCHAR> GetDescription() const override;

 protected:
  basic_ncstring<WCHAR> m_text;
  mutable basic_ncstring<WCHAR> m_desc;
};

class InvalidInput : public virtual WException {};
class InvalidDataFormat : public virtual InvalidInput {};
class InvalidArgument : public virtual InvalidInput {};

class LitInvalidArgument : public virtual InvalidArgument, public virtual WLitException {
 public:
  explicit LitInvalidArgument(SeqPtr<WCHAR> lit) : WLitException(lit) {}
  LitInvalidArgument(const LitInvalidArgument& x) : WException(x), WLitException(x) {}
  SeqPtr<WCHAR> GetDescription() const override { return m_lit; }
};

class BufferTooSmall : public virtual WException {};

// Shared part of EncodeErr and DecodeErr: the context's messages, then each
// frame's Describe text from the innermost frame outwards; the description
// is the messages joined with prefix "- " and separator "\n".
class CodecErrMessages {
 public:
  CodecErrMessages(const OpCx& msgs, const CallStack* innermost);
  CodecErrMessages(const CodecErrMessages&) = default;
  SeqPtr<WCHAR> Describe() const;

  mutable OpCx m_msgs;
  mutable basic_ncstring<WCHAR> m_descCache;
};

class EncodeErr : public virtual WException {
 public:
  EncodeErr(const OpCx& msgs, const CallStack* innermost) : m_err(msgs, innermost) {}
  EncodeErr(const EncodeErr& x) : WException(x), m_err(x.m_err) {}
  SeqPtr<WCHAR> GetDescription() const override { return m_err.Describe(); }
  const OpCx& Messages() const { return m_err.m_msgs; }

 protected:
  CodecErrMessages m_err;
};

class DecodeErr : public virtual InvalidDataFormat {
 public:
  DecodeErr(const OpCx& msgs, const CallStack* innermost) : m_err(msgs, innermost) {}
  DecodeErr(const DecodeErr& x) : WException(x), InvalidInput(x), InvalidDataFormat(x), m_err(x.m_err) {}
  SeqPtr<WCHAR> GetDescription() const override { return m_err.Describe(); }
  const OpCx& Messages() const { return m_err.m_msgs; }

 protected:
  CodecErrMessages m_err;
};

class EnsureFailed : public virtual WException {};

// The exception of a failed EnsureThrow; its description is the report.
class StrEnsureFailed : public virtual EnsureFailed, public virtual WStrException {
 public:
  explicit StrEnsureFailed(basic_ncstring<WCHAR>&& report)
      : WStrException(static_cast<basic_ncstring<WCHAR>&&>(report)) {}
  StrEnsureFailed(const StrEnsureFailed& x) : WException(x), EnsureFailed(x), WStrException(x) {}
  SeqPtr<WCHAR> GetDescription() const override { return m_desc.AsSeq(); }
};

// --- process-wide handlers (installed by the program body) -----------------

// Pure virtual call: dump request with reason 105, then abort.
[[noreturn]] void PureCallHandler();

// The run-time library's pure-call handler setter (_set_purecall_handler):
// a pure virtual call runs the installed handler; without one it ends the
// process through std::terminate. The library's own report of a pure call
// ("pure virtual method called" on standard error) never happens, since
// standard error carries framed messages. Returns the previous handler.
using PureCallHandlerFn = void (*)();
PureCallHandlerFn SetPureCallHandler(PureCallHandlerFn handler);
// std::terminate: dump request with reason 106, then abort.
[[noreturn]] void TerminateHandler();

// Saves the current terminate handler, installs TerminateHandler and
// restores the saved one on destruction (per thread and fiber entry).
class TerminateHandlerGuard {
 public:
  TerminateHandlerGuard();
  ~TerminateHandlerGuard();
  TerminateHandlerGuard(const TerminateHandlerGuard&) = delete;
  TerminateHandlerGuard& operator=(const TerminateHandlerGuard&) = delete;

 private:
  std::terminate_handler m_saved;
};
