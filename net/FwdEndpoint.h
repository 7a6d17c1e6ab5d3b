// A forwarding end point as the tunnels and the port-forwarding logs name
// it: an address with its port, the country found for the address (for
// logs; looked up only when asked) and the host name it was asked for.
#pragma once

#include "base/basic_ncstring.h"
#include "net/IpToCountry.h"
#include "net/NetAddress.h"

struct FwdEndpoint : NetAddressWithCountry {
  basic_ncstring<WCHAR> m_host;

  // Empties the address, the country and the host name.
  void Clear() {
    m_address.Clear();
    m_country = nullptr;
    m_countryText.clear();
    m_error.clear();
    m_host.clear();
  }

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
