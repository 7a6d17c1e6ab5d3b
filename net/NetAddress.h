// The network address value of the socket layer: what the base library's
// address helpers need of it.
#pragma once

#include <cstdint>

#include "base/datavect.h"

class NetAddress {
 public:
  uint32_t m_kind = 0;                   // 0 = no address
  datavect<unsigned char> m_bytes;       // the address bytes
  uint16_t m_port = 0;
  uint32_t m_scopeId = 0;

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
};
