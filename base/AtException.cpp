/*
 * Builds the texts of the library's exceptions. ErrWithCode::what joins the message and the code
 * on demand, calling the virtual AddCodePart so that WinErr can add the system's wording.
 */
#include "base/AtException.h"

#include <cstring>

#include "platform/ErrorMessages.h"
#include "platform/LocalMem.h"

namespace At {

StrErr::StrErr(const char* msg) {
  m_msg.Add(msg, std::strlen(msg) + 1);
}

StrErr::StrErr(const StrErr& x) : Exception(x) { m_msg.Add(x.m_msg.AsSlice()); }

const char* StrErr::what() const noexcept {
  return m_msg.Len() ? reinterpret_cast<const char*>(m_msg.Ptr()) : "";
}

void ErrWithCode<StrErr>::AddCodePart(Enc& out) const { out.ErrCode(m_code); }

const char* ErrWithCode<StrErr>::what() const noexcept {
  // An empty cache means not built yet. Message "m" with code 5 gives "m: 5"; the message's own
  // terminator is left out so that the text continues past it.
  if (!m_cache.Len()) {
    try {
      if (m_msg.Len()) m_cache.Add(m_msg.Ptr(), m_msg.Len() - 1);
      m_cache.Add(": ", 2);
      AddCodePart(m_cache);
      m_cache.Add("", 1);
    } catch (...) {
      // A half-built text is dropped, and the plain message is returned instead.
      m_cache.Clear();
      return StrErr::what();
    }
  }
  return reinterpret_cast<const char*>(m_cache.Ptr());
}

void WinErr<StrErr>::AddCodePart(Enc& out) const {
  out.Add("Windows code ");
  out.ErrCode(m_code);
  // Only values that fit 32 bits, signed or unsigned, are looked up; -1 and 4294967295 ask for the
  // same message.
  if (m_code < -2147483648LL || m_code > 4294967295LL) return;
  LPWSTR text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           nullptr, static_cast<DWORD>(m_code), MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT),
                           reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  // Frees the system's buffer even when an append below throws.
  struct Release {
    LPWSTR t;
    ~Release() {
      if (t) LocalFree(t);
    }
  } release{text};
  if (n && text) {
    out.Add(": ", 2);
    // The system's text as it stands, its line break included.
    FromUtf16(text, static_cast<int64_t>(n), out);
  }
}

}  // namespace At
