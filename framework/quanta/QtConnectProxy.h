// QtConnectProxy: asks the proxy connector to reach m_connect's host and
// port, directly or through a SOCKS4, SOCKS5 or HTTP CONNECT proxy.
//
// The proxy password is held only in a QtCrypt: scrambled in memory, its
// protected bytes on the wire, its size in the dump.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/EnumTexts.h"
#include "framework/quanta/QtConnect.h"
#include "framework/quanta/QtCrypt.h"
#include "framework/quanta/QtStr.h"

enum class ProxyType : uint32_t {
  None = 0,  // connect to the target directly
  Socks4 = 1,
  Socks5 = 2,
  HttpConnect = 3,
};

struct ProxyTypeWire {
  using Type = ProxyType;
  static ncwstring Text(ProxyType v) { return ProxyTypeToText(static_cast<uint32_t>(v)); }
};

class QtConnectProxy : public QuantumS {
  KRO_QUANTUM(QtConnectProxy, 104,
              (m_connect, ConstMember<QtConnect>),
              (m_proxyType, Enum<ProxyTypeWire>, ProxyType::None),
              (m_resolveLocally, Bool, false),
              (m_proxyHost, ConstMember<QtStr>),
              (m_proxyPort, Word16, 0),
              (m_proxyUser, ConstMember<QtStr>),
              (m_proxyPass, ConstMember<QtCrypt>))

 public:
  QtConnectProxy() = default;
};
