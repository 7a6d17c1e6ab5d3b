// The in-house Windows utility library Pemlib: each wrapper performs one
// Windows call and keeps the result code, the name of the failing call and
// texts describing the outcome. N selects how a failure reaches the caller:
// 1 throws the exception of the wrapper's family, 0 only records it (the
// caller asks Failed()). The first failure of an object stays: later
// operations on a failed object do nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "base/ErrorText.h"
#include "base/SeqPtr.h"
#include "base/WException.h"
#include "base/basic_ncstring.h"
#include "platform/Handle.h"
#include "platform/LastError.h"

namespace Pemlib {

template <class Code, int N>
class CBase;

template <int N>
class CBase<unsigned long, N> {
 public:
  CBase() = default;
  CBase(const CBase& x)
      : m_error(x.m_error), m_operation(x.m_operation), m_extendedInfo(x.m_extendedInfo) {}
  CBase& operator=(const CBase&) = delete;
  virtual ~CBase() = default;

  virtual bool Succeeded() const = 0;
  virtual bool Failed() const { return !Succeeded(); }
  virtual SeqPtr<WCHAR> GetOperation() const { return m_operation.AsSeq(); }
  virtual unsigned long GetError() const { return m_error; }
  virtual SeqPtr<WCHAR> GetErrorDescription() const { return SeqPtr<WCHAR>(); }
  virtual SeqPtr<WCHAR> GetExtendedInfo() const { return m_extendedInfo.AsSeq(); }
  // Takes over the other wrapper's operation text and code.
  virtual unsigned long CopyError(const CBase& other) {
    if (!m_operation.alloc_fail()) {
      if (other.m_operation.alloc_fail())
        m_operation.af_ = other.m_operation.af_;
      else
        m_operation = other.m_operation;
    }
    m_error = other.m_error;
    return m_error;
  }
  virtual SeqPtr<WCHAR> GetErrorKind() const { return SeqPtr<WCHAR>(); }
  virtual basic_ncstring<WCHAR> GetErrorCodeText() const = 0;
  virtual SeqPtr<WCHAR> GetSuccessText() const {
    m_successText = GetOperation();
    m_successText.append(SeqPtr<WCHAR>(u" succeeded."));
    return m_successText.AsSeq();
  }
  // Operation, " failed: ", kind and " error " (or "error code "), the code,
  // ": " and the description (or "."), then " Extended info: " and the info.
  virtual SeqPtr<WCHAR> GetFailureText() const {
    basic_ncstring<WCHAR>& t = m_failureText;
    t = GetOperation();
    t.append(SeqPtr<WCHAR>(u" failed: "));
    SeqPtr<WCHAR> kind = GetErrorKind();
    if (!kind.empty()) {
      t.append(kind);
      t.append(SeqPtr<WCHAR>(u" error "));
    } else {
      t.append(SeqPtr<WCHAR>(u"error code "));
    }
    t.append(GetErrorCodeText().AsSeq());
    SeqPtr<WCHAR> desc = GetErrorDescription();
    if (!desc.empty()) {
      t.append(SeqPtr<WCHAR>(u": "));
      t.append(desc);
    } else {
      t.push_back('.');
    }
    SeqPtr<WCHAR> ext = GetExtendedInfo();
    if (!ext.empty()) {
      t.append(SeqPtr<WCHAR>(u" Extended info: "));
      t.append(ext);
    }
    return t.AsSeq();
  }

  // Records a failure: the code and the call's name.
  void SetFailure(unsigned long code, SeqPtr<WCHAR> operation) {
    m_error = code;
    if (code) m_operation = operation;
  }
  void SetExtendedInfo(SeqPtr<WCHAR> info) { m_extendedInfo = info; }

  unsigned long m_error = 0;
  basic_ncstring<WCHAR> m_operation;
  basic_ncstring<WCHAR> m_extendedInfo;
  mutable basic_ncstring<WCHAR> m_successText;
  mutable basic_ncstring<WCHAR> m_failureText;
};

template <int N>
class CWinApiBase : public CBase<unsigned long, N> {
 public:
  CWinApiBase() = default;
  CWinApiBase(const CWinApiBase& x) : CBase<unsigned long, N>(x) {}

  bool Succeeded() const override { return this->m_error == 0; }
  // The system's message, else the built-in text, else the code label and
  // "."; formatted anew on every call.
  SeqPtr<WCHAR> GetErrorDescription() const override {
    m_errorDescription = GetErrorMessage(2, this->GetError());
    return m_errorDescription.AsSeq();
  }
  SeqPtr<WCHAR> GetErrorKind() const override { return SeqPtr<WCHAR>(u"Windows"); }
  // Decimal up to 99999, otherwise "0x" and 8 upper-case digits.
  basic_ncstring<WCHAR> GetErrorCodeText() const override {
    char buf[16];
    unsigned long e = this->GetError();
    if (e <= 99999)
      std::snprintf(buf, sizeof buf, "%lu", e);
    else
      std::snprintf(buf, sizeof buf, "0x%08lX", e & 0xFFFFFFFFul);
    basic_ncstring<WCHAR> r;
    for (const char* p = buf; *p; ++p) r.push_back(static_cast<WCHAR>(*p));
    return r;
  }

  mutable basic_ncstring<WCHAR> m_errorDescription;
};

// A kernel handle shared between copies; the last holder closes it when
// owned.
template <int N>
class CHandle : public CWinApiBase<N> {
 public:
  CHandle() = default;
  CHandle(const CHandle& x) : CWinApiBase<N>(x) { Share(x); }
  CHandle& operator=(const CHandle& x) {
    if (this != &x) {
      Release();
      Share(x);
    }
    return *this;
  }
  ~CHandle() override { Release(); }

  HANDLE Get() const { return m_handle; }

  // Takes a handle that a creating call returned; the first holder makes
  // the shared count.
  void Take(HANDLE h, bool owned) {
    Release();
    m_handle = h;
    m_owned = owned;
    m_shareCount = new std::atomic<int32_t>(1);
  }

  HANDLE m_handle = INVALID_HANDLE_VALUE;
  bool m_owned = true;
  std::atomic<int32_t>* m_shareCount = nullptr;

 private:
  void Share(const CHandle& x) {
    m_handle = x.m_handle;
    m_owned = x.m_owned;
    m_shareCount = x.m_shareCount;
    if (m_shareCount) m_shareCount->fetch_add(1);
  }
  void Release() {
    if (m_shareCount && m_shareCount->fetch_sub(1) == 1) {
      // A failure value (null or -1) names nothing and is not closed.
      if (m_owned && m_handle && m_handle != INVALID_HANDLE_VALUE) {
        DWORD keep = GetLastError();
        CloseHandle(m_handle);
        SetLastError(keep);
      }
      delete m_shareCount;
    }
    m_shareCount = nullptr;
    m_handle = INVALID_HANDLE_VALUE;
  }
};

class BaseException : public virtual WStrException {
 public:
  explicit BaseException(SeqPtr<WCHAR> text) : WStrException(text) {}
  BaseException(const BaseException& x) : WException(x), WStrException(x) {}
  SeqPtr<WCHAR> GetDescription() const override { return m_desc.AsSeq(); }
};

template <class Code>
class BaseExceptionEx;

template <>
class BaseExceptionEx<unsigned long> : public BaseException {
 public:
  template <int N>
  explicit BaseExceptionEx(const CBase<unsigned long, N>& w)
      : WStrException(w.Failed() ? w.GetFailureText() : w.GetSuccessText()),
        BaseException(SeqPtr<WCHAR>()),
        m_operation(w.GetOperation()),
        m_error(w.GetError()),
        m_errorDescription(w.GetErrorDescription()),
        m_extendedInfo(w.GetExtendedInfo()) {}
  BaseExceptionEx(const BaseExceptionEx& x)
      : WException(x),
        WStrException(x),
        BaseException(x),
        m_operation(x.m_operation),
        m_error(x.m_error),
        m_errorDescription(x.m_errorDescription),
        m_extendedInfo(x.m_extendedInfo) {}

  unsigned long GetError() const { return m_error; }
  SeqPtr<WCHAR> GetOperation() const { return m_operation.AsSeq(); }

  basic_ncstring<WCHAR> m_operation;
  unsigned long m_error;
  basic_ncstring<WCHAR> m_errorDescription;
  basic_ncstring<WCHAR> m_extendedInfo;
};

#define PEMLIB_EXCEPTION(Name)                                                      \
  class Name : public BaseExceptionEx<unsigned long> {                              \
   public:                                                                          \
    template <int N>                                                                \
    explicit Name(const CBase<unsigned long, N>& w)                                 \
        : WStrException(w.Failed() ? w.GetFailureText() : w.GetSuccessText()),      \
          BaseExceptionEx(w) {}                                                     \
    Name(const Name& x) : WException(x), WStrException(x), BaseExceptionEx(x) {}    \
  };

PEMLIB_EXCEPTION(FileException)
PEMLIB_EXCEPTION(RegException)
PEMLIB_EXCEPTION(EventException)
PEMLIB_EXCEPTION(MutexException)
PEMLIB_EXCEPTION(WaitException)
PEMLIB_EXCEPTION(TransactionException)

// Records the failure and, in the throwing flavour, throws E built from the
// wrapper.
template <class E, int N>
void Fail(CBase<unsigned long, N>& w, unsigned long code, SeqPtr<WCHAR> operation) {
  w.SetFailure(code, operation);
  if constexpr (N == 1) {
    if (code) throw E(w);
  }
}

}  // namespace Pemlib
