// Exceptions of the fixed-storage library At: derived from std::exception
// only, with narrow texts that are wiped when destroyed.
#pragma once

#include <cstdint>
#include <exception>

#include "base/AtVec.h"

namespace At {

class Exception : public std::exception {
 public:
  const char* what() const noexcept override { return "At::Exception"; }
};

class OutOfFixedStorage : public Exception {
 public:
  const char* what() const noexcept override { return "Fixed storage exceeded"; }
};

class OutOfBounds : public Exception {
 public:
  const char* what() const noexcept override { return "Value out of bounds"; }
};

// A message held zero-terminated in an Enc (the terminator counts in its
// length).
class StrErr : public Exception {
 public:
  explicit StrErr(const char* msg);
  StrErr(const StrErr& x);
  const char* what() const noexcept override;
  const Enc& Msg() const { return m_msg; }

 protected:
  Enc m_msg;
};

class ErrCode {
 public:
  explicit ErrCode(int64_t code) : m_code(code) {}
  int64_t Code() const { return m_code; }

 protected:
  int64_t m_code;
};

template <class E>
class ErrWithCode;

template <>
class ErrWithCode<StrErr> : public StrErr, public ErrCode {
 public:
  ErrWithCode(const char* msg, int64_t code) : StrErr(msg), ErrCode(code) {}
  ErrWithCode(const ErrWithCode& x) : StrErr(x), ErrCode(x.m_code) {}
  // The message, ": " and the code text, built on the first call.
  const char* what() const noexcept override;
  virtual void AddCodePart(Enc& out) const;

 protected:
  mutable Enc m_cache;
};

template <class E>
class WinErr;

template <>
class WinErr<StrErr> : public ErrWithCode<StrErr> {
 public:
  WinErr(const char* msg, int64_t code) : ErrWithCode(msg, code) {}
  WinErr(const WinErr& x) : ErrWithCode(x) {}
  // "Windows code " and the code text, then ": " and the system's message.
  void AddCodePart(Enc& out) const override;
};

}  // namespace At
