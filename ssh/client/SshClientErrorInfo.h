// SshClient::ErrorInfo: why an asynchronous operation of the SSH client
// failed, in whichever shape the reason came (a Windows error, another
// exception, a component error, an SFTP or public-key status, a refused
// channel open, the server's standard-error text), copied safely between
// threads and rendered as one English line for the client's event logs.
//
// Kinds 1 and 2 own a private copy of their exception, so two records never
// share one; kinds 3 to 7 hold one counted reference to their quantum.
// A record is not locked: one thread fills it before another sees it, and
// readers work on their own Assign'ed copy.
#pragma once

#include <cstdint>

#include "base/OwnPtr.h"
#include "base/WException.h"
#include "base/basic_ncstring.h"
#include "framework/Quantum.h"

class QtError;
class QtSftpStatus;
class QtSpksStatus;
class QtSshChannelOpenFailure;
class QtBytes;
namespace Pemlib {
template <class Code>
class BaseExceptionEx;
}

namespace SshClient {

class ErrorInfo {
 public:
  enum class Kind : int32_t {
    None = 0,
    SystemError = 1,
    Exception = 2,
    QtError = 3,
    SftpStatus = 4,
    SpksStatus = 5,
    ChannelOpenFailure = 6,
    StdErr = 7,
  };

  ErrorInfo() = default;
  explicit ErrorInfo(const RefPtr<::QtError>& error);
  explicit ErrorInfo(const RefPtr<QtSftpStatus>& status);
  ErrorInfo(const ErrorInfo& x) { Assign(x); }
  ErrorInfo& operator=(const ErrorInfo& x) {
    Assign(x);
    return *this;
  }
  virtual ~ErrorInfo() { Clear(); }

  Kind GetKind() const { return m_kind; }
  bool IsEmpty() const { return m_kind == Kind::None; }

  void Clear();
  // A copy that owns its own exception object (kinds 1, 2) or shares the
  // other's quantum (kinds 3 to 7). Assigning a record to itself keeps it.
  void Assign(const ErrorInfo& x);

  void SetSystemError(const ::SystemError& e);
  // A Windows utility-library failure as a WinApiError: the exception's
  // operation and code, its extended text as the extended information.
  void SetBaseExceptionEx(const Pemlib::BaseExceptionEx<unsigned long>& e);
  // SystemError and the utility-library family keep their class; any
  // other exception becomes kind 2 with a copy of its description.
  void SetException(const WException& e);
  // Kinds 3 to 7; a null quantum leaves the record empty. Any other kind
  // fails an ensure check.
  void SetQuantum(Kind kind, const RefPtr<QuantumS>& q);
  void SetQtError(const RefPtr<::QtError>& q);
  void SetChannelOpenFailure(const RefPtr<QtSshChannelOpenFailure>& q);
  void SetStdErr(const RefPtr<QtBytes>& q);
  void SetStdErr(const RefPtrConst<QtBytes>& q);

  // Null unless the kind matches.
  const ::SystemError* GetSystemError() const;
  const WException* GetException() const;  // kinds 1 and 2
  ::QtError* GetQtError() const;
  QtSftpStatus* GetSftpStatus() const;
  QtSpksStatus* GetSpksStatus() const;
  QtSshChannelOpenFailure* GetChannelOpenFailure() const;
  QtBytes* GetStdErr() const;

  // The English text of the error; empty for an empty record.
  basic_ncstring<WCHAR> Describe() const;

 private:
  Kind m_kind = Kind::None;
  OwnPtr<WException> m_exception;  // kinds 1 and 2
  RefPtr<QuantumS> m_quantum;      // kinds 3 to 7
};

// A channel's standard-error bytes as text: UTF-8, or
// "[error converting to Unicode]" when they are not valid UTF-8.
basic_ncstring<WCHAR> StdErrText(SeqPtr<unsigned char> bytes);

}  // namespace SshClient
