// QtListen: asks a socket listener to listen on the address m_intf, on
// m_port or a port of the range m_portRangeFirst..m_portRangeLast (both 0:
// no range), and to end after m_limit accepted connections (0: no limit).
#pragma once

#include "framework/ListenExclusivity.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "framework/quanta/SocketProvider.h"

class QtListen : public QuantumS {
  KRO_QUANTUM(QtListen, 88,
              (m_socketProvider, Enum<SocketProviderWire>, SocketProvider::Any),
              (m_intf, ConstMember<QtStr>),
              (m_port, Word16, 0),
              (m_tcpNoDelay, Bool, true),
              (m_listenExclusivity, Enum<ListenExclusivityWire>, ListenExclusivity::AllowOverride),
              (m_limit, Word32, 0),
              (m_portRangeFirst, Word16, 0),
              (m_portRangeLast, Word16, 0))

 public:
  QtListen() = default;
};
