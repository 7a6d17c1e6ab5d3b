/*
 * Keeps one failure reason as a tagged record and turns it into text. m_kind tells which holder is
 * in use: m_exception for an owned exception or m_quantum for a shared quantum. A change first
 * clears both holders, then stores the new reason and sets m_kind last, so a record whose fill is
 * cut short by a throw stays empty. The typed getters test m_kind before they cast, and Describe
 * reads quanta through them, passing the peer's free text through the sanitizer before adding it.
 */
#include "ssh/client/SshClientErrorInfo.h"

#include "base/Ensure.h"
#include "base/PemlibBase.h"
#include "framework/ServiceLog.h"
#include "framework/TextSanitizer.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtError.h"
#include "platform/CodePage.h"
#include "sftp/messages/QtSftpStatus.h"
#include "sftp/messages/SftpEnums.h"
#include "ssh/messages/QtSpksStatus.h"
#include "ssh/messages/QtSshChannelOpenFailure.h"
#include "ssh/messages/SpksEnums.h"
#include "ssh/messages/SshEnums.h"

#include <vector>

namespace SshClient {

namespace {

using Text = basic_ncstring<WCHAR>;

// A copy of a Windows error that keeps its class.
::SystemError* CopySystemError(const ::SystemError& e) {
  // The derived classes are tested first because copying through the base class would slice off
  // what they add. A SystemError of another derived class ends up as a plain SystemError. The
  // caller owns the returned object.
  if (auto* nt = dynamic_cast<const NtStatusError*>(&e)) return new NtStatusError(*nt);
  if (auto* win = dynamic_cast<const WinApiError*>(&e)) return new WinApiError(*win);
  return new ::SystemError(e);
}

// ", <label>" and the peer's text made safe, when anything of it is left.
void AppendPeerText(Text& out, SeqPtr<WCHAR> label, const QtStr* text) {
  if (!text || text->empty()) return;
  Text safe;
  SanitizeUntrustedText(safe, text->AsSeq(), 10000, kSanitizeMultiLine);
  // Tested again after sanitizing, so that a text of which nothing is left does not leave its
  // label dangling at the end of the line.
  if (safe.empty()) return;
  out.append(label);
  out.append(safe);
}

// The bytes as UTF-8; false when they are not valid UTF-8.
bool StrictUtf8ToUtf16(SeqPtr<unsigned char> bytes, Text& out) {
  out.clear();
  // MultiByteToWideChar reports failure for a length of 0, so empty input has to succeed before
  // the call.
  if (bytes.empty()) return true;
  // The API takes the length as an int; a larger size would turn negative in the cast, and -1
  // would mean zero-terminated input.
  if (bytes.size() > 0x7FFFFFFF) return false;
  const auto* in = reinterpret_cast<const char*>(bytes.p_);
  const int n = static_cast<int>(bytes.size());
  // The call without a buffer only measures. MB_ERR_INVALID_CHARS makes malformed input fail
  // instead of yielding replacement characters: the bytes 63 61 66 C3 A9 give 4 units, while a
  // lone C3 gives 0 and the function returns false.
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in, n, nullptr, 0);
  if (units <= 0) return false;
  std::vector<WCHAR> buf(static_cast<size_t>(units));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in, n, buf.data(), units) != units) return false;
  out.assign(buf.data(), static_cast<uint64_t>(units));
  return true;
}

}  // namespace

basic_ncstring<WCHAR> StdErrText(SeqPtr<unsigned char> bytes) {
  Text text;
  // Empty input converts to empty text, so the marker appears only when conversion fails.
  if (!StrictUtf8ToUtf16(bytes, text)) text.assign(u"[error converting to Unicode]");
  return text;
}

// A null error gives an empty record, since SetQuantum stores nothing for it.
ErrorInfo::ErrorInfo(const RefPtr<::QtError>& error) { SetQtError(error); }

ErrorInfo::ErrorInfo(const RefPtr<QtSftpStatus>& status) { SetQuantum(Kind::SftpStatus, RefPtr<QuantumS>(status)); }

void ErrorInfo::Clear() {
  m_exception.Reset();
  m_quantum.Reset();
  m_kind = Kind::None;
}

void ErrorInfo::Assign(const ErrorInfo& x) {
  // Without this test, Clear would drop the reason before it could be copied.
  if (&x == this) return;
  Clear();
  switch (x.m_kind) {
    case Kind::None:
      return;
    case Kind::SystemError:
      // The getter cannot return null here, because kind SystemError is set only together with a
      // SystemError object.
      m_exception.Reset(CopySystemError(*static_cast<const ::SystemError*>(x.GetSystemError())));
      break;
    case Kind::Exception:
      // Only the description survives the copy; SetException had already reduced the exception to
      // a WStrException.
      m_exception.Reset(new WStrException(x.m_exception->GetDescription()));
      break;
    default:
      m_quantum = x.m_quantum;
      break;
  }
  m_kind = x.m_kind;
}

void ErrorInfo::SetSystemError(const ::SystemError& e) {
  Clear();
  m_exception.Reset(CopySystemError(e));
  m_kind = Kind::SystemError;
}

void ErrorInfo::SetBaseExceptionEx(const Pemlib::BaseExceptionEx<unsigned long>& e) {
  // Becoming a WinApiError lets the failure share kind SystemError, and CopySystemError then keeps
  // that class.
  WinApiError err(e.m_operation.AsSeq(), static_cast<DWORD>(e.m_error));
  err.SetExtendedInfo(e.m_extendedInfo.AsSeq());
  SetSystemError(err);
}

void ErrorInfo::SetException(const WException& e) {
  // The specific classes come first because the fallback below keeps nothing but the description,
  // losing the error code.
  if (auto* sys = dynamic_cast<const ::SystemError*>(&e)) return SetSystemError(*sys);
  if (auto* pem = dynamic_cast<const Pemlib::BaseExceptionEx<unsigned long>*>(&e)) return SetBaseExceptionEx(*pem);
  Clear();
  m_exception.Reset(new WStrException(e.GetDescription()));
  m_kind = Kind::Exception;
}

void ErrorInfo::SetQuantum(Kind kind, const RefPtr<QuantumS>& q) {
  // The range test relies on the quantum kinds being consecutive, 3 to 7; a new one must lie
  // between QtError and StdErr. Whether the quantum's class fits the kind is not tested here: the
  // matching getter returns null if it does not.
  KRO_ENSURE_TEXT(kind >= Kind::QtError && kind <= Kind::StdErr, "kind >= QtError && kind <= StdErr",
                  "SshClient::ErrorInfo::SetQuantum");
  Clear();
  // Returning before m_kind is set keeps the rule that a quantum kind comes with a non-null
  // quantum.
  if (!q) return;
  m_quantum = q;
  m_kind = kind;
}

void ErrorInfo::SetQtError(const RefPtr<::QtError>& q) { SetQuantum(Kind::QtError, RefPtr<QuantumS>(q)); }

void ErrorInfo::SetChannelOpenFailure(const RefPtr<QtSshChannelOpenFailure>& q) {
  SetQuantum(Kind::ChannelOpenFailure, RefPtr<QuantumS>(q));
}

void ErrorInfo::SetStdErr(const RefPtr<QtBytes>& q) { SetQuantum(Kind::StdErr, RefPtr<QuantumS>(q)); }

// The record only reads the bytes it keeps.
void ErrorInfo::SetStdErr(const RefPtrConst<QtBytes>& q) { SetStdErr(RefPtr<QtBytes>(const_cast<QtBytes*>(q.Get()))); }

const ::SystemError* ErrorInfo::GetSystemError() const {
  return m_kind == Kind::SystemError ? dynamic_cast<const ::SystemError*>(m_exception.Get()) : nullptr;
}

const WException* ErrorInfo::GetException() const {
  // Serves both exception kinds through the base class, so a caller needing only the description
  // does not have to tell them apart.
  return (m_kind == Kind::SystemError || m_kind == Kind::Exception) ? m_exception.Get() : nullptr;
}

::QtError* ErrorInfo::GetQtError() const {
  return m_kind == Kind::QtError ? dynamic_cast<::QtError*>(m_quantum.Get()) : nullptr;
}

QtSftpStatus* ErrorInfo::GetSftpStatus() const {
  return m_kind == Kind::SftpStatus ? dynamic_cast<QtSftpStatus*>(m_quantum.Get()) : nullptr;
}

QtSpksStatus* ErrorInfo::GetSpksStatus() const {
  return m_kind == Kind::SpksStatus ? dynamic_cast<QtSpksStatus*>(m_quantum.Get()) : nullptr;
}

QtSshChannelOpenFailure* ErrorInfo::GetChannelOpenFailure() const {
  return m_kind == Kind::ChannelOpenFailure ? dynamic_cast<QtSshChannelOpenFailure*>(m_quantum.Get()) : nullptr;
}

QtBytes* ErrorInfo::GetStdErr() const {
  return m_kind == Kind::StdErr ? dynamic_cast<QtBytes*>(m_quantum.Get()) : nullptr;
}

basic_ncstring<WCHAR> ErrorInfo::Describe() const {
  Text out;
  switch (m_kind) {
    case Kind::None:
      break;
    case Kind::SystemError:
    case Kind::Exception:
      // No null test is needed: both kinds are set only after m_exception has been filled.
      out.assign(m_exception->GetDescription());
      break;
    case Kind::QtError: {
      ::QtError* e = GetQtError();
      // Null when the stored quantum is of another class than the kind says; the text then stays
      // empty, as in the cases below.
      if (!e) break;
      // The sentence that names the component only for a component's own
      // exception; every other error reads without it.
      const bool named = static_cast<uint32_t>(e->m_cls) == 1 && e->m_code == 1;
      out = QtErrorToText(RefPtr<::QtError>(e), named ? 1u : 3u);
      break;
    }
    case Kind::SftpStatus: {
      QtSftpStatus* s = GetSftpStatus();
      if (!s) break;
      // Only reserves room, with a missing message counted as 0; it does not limit the text.
      out.reserve((s->m_errMsgUnsanitized ? s->m_errMsgUnsanitized->size() : 0) + 101);
      out.append(u"Status code: ");
      out.append(SftpStatusCodeShortText(static_cast<uint32_t>(s->m_statusCode)));
      // With the message "No such file" the line ends in ", error message: No such file"; with
      // none it ends after the status text.
      AppendPeerText(out, u", error message: ", s->m_errMsgUnsanitized.Get());
      break;
    }
    case Kind::SpksStatus: {
      QtSpksStatus* s = GetSpksStatus();
      if (!s) break;
      out.append(u"Status code: ");
      out.append(DescribeSpksStatusCode(static_cast<uint32_t>(s->m_statusCode)));
      AppendPeerText(out, u", description: ", s->m_descUnsanitized.Get());
      break;
    }
    case Kind::ChannelOpenFailure: {
      QtSshChannelOpenFailure* f = GetChannelOpenFailure();
      if (!f) break;
      out.append(u"Open failure reason: ");
      out.append(DescribeSshChannelOpenReason(static_cast<uint32_t>(f->m_reason)));
      AppendPeerText(out, u", description: ", f->m_descUnsanitized.Get());
      break;
    }
    case Kind::StdErr: {
      QtBytes* b = GetStdErr();
      if (!b) break;
      // Bytes that are not valid UTF-8 arrive here as the marker text, so the event still shows
      // that there was output.
      const Text text = StdErrText(b->GetData());
      out.reserve(text.size() + 41);
      out.append(u"StdErr: ");
      // Empty output still leaves the "StdErr: " prefix, which sets it apart from an empty record.
      if (!text.empty()) {
        Text safe;
        SanitizeUntrustedText(safe, text.AsSeq(), 10000, kSanitizeMultiLine);
        out.append(safe);
      }
      break;
    }
  }
  return out;
}

}  // namespace SshClient
