#include "base/AtException.h"

#include <cstring>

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
  if (!m_cache.Len()) {
    try {
      if (m_msg.Len()) m_cache.Add(m_msg.Ptr(), m_msg.Len() - 1);
      m_cache.Add(": ", 2);
      AddCodePart(m_cache);
      m_cache.Add("", 1);
    } catch (...) {
      m_cache.Clear();
      return StrErr::what();
    }
  }
  return reinterpret_cast<const char*>(m_cache.Ptr());
}

void WinErr<StrErr>::AddCodePart(Enc& out) const {
  out.Add("Windows code ");
  out.ErrCode(m_code);
}

}  // namespace At
