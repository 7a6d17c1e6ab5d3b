/*
 * Converts texts, socket addresses, integers and lookup answers into one form (a kind, raw bytes,
 * port and scope id) and that form back into socket addresses and text. Address bytes stay in
 * network order, while m_port is in host order, so ports are swapped wherever a socket address is
 * read or written. The fields are public, so the address readers check the kind and the byte count
 * before they touch m_bytes. Most setters return the object itself, so a caller can pass the
 * result straight on.
 */
#include "net/NetAddress.h"

#include <cstdio>
#include <cstring>

#include "base/NumCast.h"
#include "base/TextConv.h"

namespace {

// The same swap serves both directions between host and network order on a little-endian machine:
// port 80 is 0x0050 and becomes 0x5000. The cast drops the bits that the left shift pushes above
// 16.
uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

void AppendAscii(basic_ncstring<WCHAR>& out, const char* s) {
  while (*s) out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*s++)));
}

}  // namespace

NetAddress& NetAddress::Clear() {
  m_kind = kNone;
  m_bytes.clear();
  m_port = 0;
  m_scopeId = 0;
  return *this;
}

// The first step that accepts the text wins, so a name is what neither address parser took. A text
// that cannot be converted to UTF-8, or a name whose bytes cannot be stored, leaves an empty
// address of kind kNone.
NetAddress& NetAddress::FromText(SeqPtr<WCHAR> text, uint32_t port) {
  // Step 1: IPv4 through the platform's parser, which reads a terminated
  // string. A text with a NUL inside is never taken for the address in
  // front of the NUL.
  bool hasNul = false;
  for (uint64_t i = 0; i < text.size(); ++i) hasNul = hasNul || text[i] == 0;
  if (!hasNul) {
    basic_ncstring<WCHAR> copy(text);
    SOCKADDR_STORAGE ss;
    std::memset(&ss, 0, sizeof ss);
    int length = sizeof ss;
    if (WSAStringToAddressW(const_cast<WCHAR*>(copy.c_str()), AF_INET, nullptr, reinterpret_cast<SOCKADDR*>(&ss), &length) == 0) {
      SOCKADDR_IN sin;
      std::memcpy(&sin, &ss, sizeof sin);
      m_kind = kIpv4;
      m_bytes.assign(sin.sin_addr.S_un.Byte, 4);
      KRO_ENSURE_TEXT(!m_bytes.af_, "!m_bytes.af_", "NetAddress::FromText");
      m_port = port ? port : Swap16(sin.sin_port);
      return *this;
    }
  }
  // Step 2: IPv6 with optional brackets, zone and port.
  Ipv6Address v6;
  std::memset(&v6, 0, sizeof v6);
  uint16_t textPort = 0;
  if (!hasNul && ParseIpv6HostPort(text, v6, textPort)) {
    m_kind = kIpv6;
    m_bytes.assign(v6.bytes, 16);
    KRO_ENSURE_TEXT(!m_bytes.af_, "!m_bytes.af_", "NetAddress::FromText");
    m_scopeId = v6.scopeId;
    m_port = port ? port : textPort;
    return *this;
  }
  // Step 3: a host name, never searched for a port.
  basic_ncstring<char> utf8;
  if (!Utf16ToUtf8(text, utf8)) return Clear();
  m_kind = kName;
  m_bytes.assign(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size());
  // A name that cannot be stored is answered with an empty address. The vector is replaced first
  // so that its failure marker goes too.
  if (m_bytes.af_) {
    m_bytes = datavect<unsigned char>();
    return Clear();
  }
  m_port = port;
  return *this;
}

// Null and any other family give an empty address. The family's whole structure is copied out, so
// the caller's buffer has to be at least that large.
NetAddress& NetAddress::FromSockAddr(const SOCKADDR* address) {
  if (address && address->sa_family == AF_INET) {
    SOCKADDR_IN sin;
    std::memcpy(&sin, address, sizeof sin);
    return FromSockAddrIn(sin);
  }
  if (address && address->sa_family == AF_INET6) {
    SOCKADDR_IN6 sin6;
    std::memcpy(&sin6, address, sizeof sin6);
    return FromSockAddrIn6(sin6);
  }
  return Clear();
}

NetAddress& NetAddress::FromSockAddrIn(const SOCKADDR_IN& address) {
  m_kind = kIpv4;
  m_bytes.assign(address.sin_addr.S_un.Byte, 4);
  KRO_ENSURE_TEXT(!m_bytes.af_, "!m_bytes.af_", "NetAddress::FromSockAddrIn");
  m_port = Swap16(address.sin_port);
  return *this;
}

NetAddress& NetAddress::FromSockAddrIn6(const SOCKADDR_IN6& address) {
  m_kind = kIpv6;
  m_bytes.assign(address.sin6_addr.u.Byte, 16);
  KRO_ENSURE_TEXT(!m_bytes.af_, "!m_bytes.af_", "NetAddress::FromSockAddrIn6");
  m_port = Swap16(address.sin6_port);
  m_scopeId = address.sin6_scope_id;
  return *this;
}

NetAddress& NetAddress::FromIpv4(uint32_t hostOrder) {
  const unsigned char b[4] = {static_cast<unsigned char>(hostOrder >> 24), static_cast<unsigned char>(hostOrder >> 16),
                              static_cast<unsigned char>(hostOrder >> 8), static_cast<unsigned char>(hostOrder)};
  m_kind = kIpv4;
  m_bytes.assign(b, 4);
  KRO_ENSURE_TEXT(!m_bytes.af_, "!m_bytes.af_", "NetAddress::FromIpv4");
  m_port = 0;
  return *this;
}

NetAddress& NetAddress::FromIpv6(const Ipv6Address& address) {
  m_kind = kIpv6;
  m_bytes.assign(address.bytes, 16);
  KRO_ENSURE_TEXT(!m_bytes.af_, "!m_bytes.af_", "NetAddress::FromIpv6");
  m_port = 0;
  m_scopeId = address.scopeId;
  return *this;
}

bool NetAddress::FromLookupBytes(const unsigned char* b, uint64_t size) {
  if (size == 4) {
    FromIpv4((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
    return true;
  }
  if (size == 20) {
    Ipv6Address x;
    std::memcpy(x.bytes, b, 16);
    // Copied as it lies in memory, so the scope id is expected in the machine's own byte order.
    std::memcpy(&x.scopeId, b + 16, 4);
    FromIpv6(x);
    return true;
  }
  return false;
}

NetAddress& NetAddress::SetLocalHost(int32_t kind) {
  static const unsigned char v4[4] = {127, 0, 0, 1};
  static const unsigned char v6[16] = {};
  // Clearing first means that an unknown kind returns as kNone; m_kind is set only once the bytes
  // are in place.
  Clear();
  if (kind == kIpv4) {
    m_bytes.assign(v4, 4);
  } else if (kind == kIpv6) {
    m_bytes.assign(v6, 16);
  } else if (kind == kName) {
    m_bytes.assign(reinterpret_cast<const unsigned char*>("localhost"), 9);
  } else {
    return *this;
  }
  KRO_ENSURE_TEXT(!m_bytes.af_, "!m_bytes.af_", "NetAddress::SetLocalHost");
  m_kind = kind;
  return *this;
}

bool NetAddress::IsUnspecified() const {
  if ((m_kind != kIpv4 || m_bytes.size() != 4) && (m_kind != kIpv6 || m_bytes.size() != 16)) return false;
  for (uint64_t i = 0; i < m_bytes.size(); ++i)
    if (m_bytes[i]) return false;
  return true;
}

// IPv4 counts the whole 127.x.x.x range, IPv6 only ::1. A name is never loopback here, not even
// "localhost".
bool NetAddress::IsLoopback() const {
  if (m_kind == kIpv4) return m_bytes.size() == 4 && m_bytes[0] == 127;
  if (m_kind == kIpv6 && m_bytes.size() == 16) {
    for (uint64_t i = 0; i < 15; ++i)
      if (m_bytes[i]) return false;
    return m_bytes[15] == 1;
  }
  return false;
}

uint32_t NetAddress::GetIpv4() const {
  if (m_kind != kIpv4 || m_bytes.size() != 4) return 0xFFFFFFFFu;
  return (uint32_t{m_bytes[0]} << 24) | (uint32_t{m_bytes[1]} << 16) | (uint32_t{m_bytes[2]} << 8) | m_bytes[3];
}

Ipv6Address NetAddress::GetIpv6() const {
  Ipv6Address a;
  if (m_kind != kIpv6 || m_bytes.size() != 16) {
    std::memset(a.bytes, 0xFF, 16);
    a.scopeId = 0xFFFFFFFFu;
    return a;
  }
  std::memcpy(a.bytes, m_bytes.begin(), 16);
  a.scopeId = m_scopeId;
  return a;
}

// Only the exact value 1 ignores the ports. The scope id counts for IPv6 alone, so what other
// kinds hold there has no effect.
bool NetAddress::Equals(const NetAddress& other, int ignorePort) const {
  if (m_kind != other.m_kind || m_bytes.size() != other.m_bytes.size()) return false;
  if (m_bytes.size() && std::memcmp(m_bytes.begin(), other.m_bytes.begin(), m_bytes.size()) != 0) return false;
  if (ignorePort != 1 && m_port != other.m_port) return false;
  return m_kind != kIpv6 || m_scopeId == other.m_scopeId;
}

// The buffer is zeroed even when the call fails, while *length changes only on success. Names and
// empty addresses return false, as they have no socket address.
bool NetAddress::GetSockAddr(SOCKADDR_STORAGE* address, int* length) const {
  std::memset(address, 0, sizeof *address);
  if (m_kind == kIpv4) {
    if (*length < static_cast<int>(sizeof(SOCKADDR_IN))) return false;
    SOCKADDR_IN sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = Swap16(NumCast<uint16_t>(m_port));
    if (m_bytes.size() != 4) return false;
    std::memcpy(sin.sin_addr.S_un.Byte, m_bytes.begin(), 4);
    std::memcpy(address, &sin, sizeof sin);
    *length = sizeof sin;
    return true;
  }
  if (m_kind == kIpv6) {
    if (*length < static_cast<int>(sizeof(SOCKADDR_IN6))) return false;
    SOCKADDR_IN6 sin6;
    std::memset(&sin6, 0, sizeof sin6);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = Swap16(NumCast<uint16_t>(m_port));
    sin6.sin6_scope_id = m_scopeId;
    if (m_bytes.size() != 16) return false;
    std::memcpy(sin6.sin6_addr.u.Byte, m_bytes.begin(), 16);
    std::memcpy(address, &sin6, sizeof sin6);
    *length = sizeof sin6;
    return true;
  }
  return false;
}

// Failures come back as a text in parentheses instead of an exception; a name or an empty address
// gives "(GetSockAddr failed)".
basic_ncstring<WCHAR> NetAddress::IpToText() const {
  basic_ncstring<WCHAR> out;
  if (m_kind == kIpv6) return FormatIpv6(GetIpv6());
  SOCKADDR_STORAGE ss;
  int length = sizeof ss;
  if (!GetSockAddr(&ss, &length)) {
    AppendAscii(out, "(GetSockAddr failed)");
    return out;
  }
  char host[1026];
  const int rc = getnameinfo(reinterpret_cast<const SOCKADDR*>(&ss), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) {
    // getnameinfo reports by return value; storing it lets the caller read the reason with
    // WSAGetLastError().
    WSASetLastError(rc);
    AppendAscii(out, "(getnameinfo failed)");
    return out;
  }
  if (!NarrowToWideCp(SeqPtr<char>(host, std::strlen(host)), CP_ACP, out)) {
    out.clear();
    AppendAscii(out, "(NarrowToWide failed)");
  }
  return out;
}

basic_ncstring<WCHAR> NetAddress::NameToText() const {
  basic_ncstring<WCHAR> out;
  if (m_kind == kName) Utf8ToUtf16(SeqPtr<char>(reinterpret_cast<const char*>(m_bytes.begin()), m_bytes.size()), out);
  return out;
}

basic_ncstring<WCHAR> NetAddress::ToText() const {
  if (m_kind == kIpv4 || m_kind == kIpv6) return IpToText();
  if (m_kind == kName) return NameToText();
  return basic_ncstring<WCHAR>();
}

basic_ncstring<WCHAR> NetAddress::ToTextWithPort() const {
  basic_ncstring<WCHAR> out;
  if (m_kind == kIpv6) out.push_back('[');
  out.append(ToText());
  AppendAscii(out, m_kind == kIpv6 ? "]:" : ":");
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u", m_port);
  AppendAscii(out, buf);
  return out;
}
