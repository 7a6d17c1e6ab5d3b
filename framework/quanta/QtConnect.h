// QtConnect: asks a socket connector to open one outgoing TCP connection to
// m_host:m_port, with the socket options to use. Also the target of every
// QtConnectProxy.
//
// m_preferredIPversion orders the addresses of a resolved name: 1 IPv4
// first, 2 IPv6 first, anything else the resolver's order. m_intfList lists
// local addresses to connect from, separated by "," or ";".
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "framework/quanta/SocketProvider.h"

class QtConnect : public QuantumS {
  KRO_QUANTUM(QtConnect, 88,
              (m_socketProvider, Enum<SocketProviderWire>, SocketProvider::Any),
              (m_host, ConstMember<QtStr>),
              (m_port, Word16, 0),
              (m_tcpNoDelay, Bool, true),
              (m_preferredIPversion, Byte, 1),
              (m_intfList, ConstMember<QtStr>))

 public:
  QtConnect() = default;
};
