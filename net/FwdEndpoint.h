// A forwarding end point as the port-forwarding logs name it: an address
// with its port and the host name it was asked for.
#pragma once

#include "base/basic_ncstring.h"
#include "net/NetAddress.h"

struct FwdEndpoint {
  NetAddress m_address;
  basic_ncstring<WCHAR> m_host;

  // The address with its port, then " (" host ")" when there is a host name.
  basic_ncstring<WCHAR> ToText() const {
    basic_ncstring<WCHAR> out = m_address.ToTextWithPort();
    if (!m_host.empty()) {
      out.append(u" (");
      out.append(m_host);
      out.append(u")");
    }
    return out;
  }
};
