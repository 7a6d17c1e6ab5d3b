// NetAddress: one network endpoint: an IPv4 address, an IPv6 address or a
// host name, with a port and (IPv6) a scope id. Parsed from the texts that
// settings and messages carry, converted to and from socket addresses,
// compared and formatted for messages and logs.
#pragma once

#include <cstdint>

#include "base/IpAddressText.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "base/ncvector.h"
#include "platform/Sockets.h"

// The 16 address bytes in network order and the scope id.
using Ipv6Address = Ipv6Addr;

class NetAddress {
 public:
  enum Kind : int32_t { kNone = 0, kIpv4 = 1, kIpv6 = 2, kName = 3 };

  int32_t m_kind = kNone;
  datavect<unsigned char> m_bytes;  // IPv4: 4, IPv6: 16 bytes, network order; name: UTF-8
  uint32_t m_port = 0;              // host order; only up to 65535 fits a socket address
  uint32_t m_scopeId = 0;           // IPv6 zone

  NetAddress() = default;
  NetAddress(const NetAddress& x) { *this = x; }
  // Kind, bytes (a failed source vector passes its allocation-failure
  // marker on), port and scope id, in this order.
  NetAddress& operator=(const NetAddress& x) {
    m_kind = x.m_kind;
    m_bytes = x.m_bytes;
    m_port = x.m_port;
    m_scopeId = x.m_scopeId;
    return *this;
  }

  NetAddress& Clear();
  // An IPv4 text (dotted decimal, optional ":port"), else an IPv6 text
  // ("[addr%zone]:port" or a bare address), else a host name. A port
  // argument of 0 keeps the text's own port.
  NetAddress& FromText(SeqPtr<WCHAR> text, uint32_t port);
  NetAddress& FromSockAddr(const SOCKADDR* address);
  NetAddress& FromSockAddrIn(const SOCKADDR_IN& address);
  NetAddress& FromSockAddrIn6(const SOCKADDR_IN6& address);
  NetAddress& FromIpv4(uint32_t hostOrder);
  NetAddress& FromIpv6(const Ipv6Address& address);
  // One address of a name lookup's answer: 4 bytes of IPv4 or 16 bytes of
  // IPv6 followed by the 4-byte scope id. False (and nothing changed) for
  // any other length. Port 0.
  bool FromLookupBytes(const unsigned char* data, uint64_t size);
  // 127.0.0.1, the all-zero IPv6 address, or the name "localhost"; port 0.
  NetAddress& SetLocalHost(int32_t kind);

  bool IsUnspecified() const;
  bool IsLoopback() const;
  // Host order; 0xFFFFFFFF when this is no IPv4 address.
  uint32_t GetIpv4() const;
  // All bytes 0xFF and scope id 0xFFFFFFFF when this is no IPv6 address.
  Ipv6Address GetIpv6() const;
  // ignorePort 1 leaves the ports out of the comparison.
  bool Equals(const NetAddress& other, int ignorePort) const;
  // Fills a 128-byte socket address; length in: capacity, out: used.
  bool GetSockAddr(SOCKADDR_STORAGE* address, int* length) const;

  basic_ncstring<WCHAR> IpToText() const;
  basic_ncstring<WCHAR> NameToText() const;
  basic_ncstring<WCHAR> ToText() const;
  basic_ncstring<WCHAR> ToTextWithPort() const;
};

// An element of an address list.
struct AddressInfo {
  NetAddress m_address;
};
