/*
 * Ties a socket's lifetime to its quantum and shows its value in dumps.
 */
#include "framework/QtSocket.h"

#include "base/IpAddressText.h"
#include "base/TextConv.h"

QtSocket::~QtSocket() { CloseSocket(m_s); }

RefPtr<QtSocket> QtSocket::Create(SOCKET s) {
  try {
    return RefPtr<QtSocket>(new QtSocket(s));
  } catch (...) {
    // The caller has already given the socket away, so a failed allocation must close it here.
    CloseSocket(s);
    throw;
  }
}

ncwstring QtSocket::Dump(DumpIndent, bool) const {
  ncwstring out(u"QtSocket, 0x");
  WCHAR buf[17];
  const uint64_t n = NumToWideText(static_cast<uint64_t>(m_s), buf, 16, 16, false);
  out.append(buf, n);
  return out;
}
