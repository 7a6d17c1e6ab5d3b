// QtSshOptions: the session-wide settings of one SSH client connection: key
// re-exchange, the extensions this side announces, delayed compression,
// global requests, the inactivity, disconnect and keep-alive timeouts, and
// strict key exchange. The client session sends it once to the transport,
// the packet codec and the timers; builders start from the defaults below
// and set members one by one.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/messages/SshWire.h"

class QtSshOptions : public QuantumS {
  KRO_QUANTUM(QtSshOptions, 0,
              (m_enableStartReexchange, Bool, true),
              (m_reexchangeMaxBytes, Word64, 0x40000000),
              (m_reexchangeTimeoutMs, Word64, 3600000),
              (m_sendExtInfo, Enum<SshSendExtInfo>, SshSendExtInfo::Default),
              (m_delayCompression, Bool),
              (m_elevation, Enum<SshElevation>, SshElevation::Default),
              (m_noFlowControl, Enum<SshNoFlowControl>, SshNoFlowControl::Unspecified),
              (m_serverSigAlgs, ssh::Text),
              (m_globalRequests, Enum8<SshGlobalRequests>, SshGlobalRequests::AutoDetect),
              (m_enableConnectionTimeout, Bool),
              (m_connectionTimeoutMs, Word64, 300000),
              (m_enableDisconnectTimeout, Bool, true),
              (m_disconnectTimeoutMs, Word64, 5000),
              (m_sendBasedKeepAliveTimeoutMs, Word64, 30000),
              (m_recvBasedKeepAliveTimeoutMs, Word64, 20000),
              (m_recvBasedKeepAliveRelaxedTimeoutMs, Word64, 90000),
              (m_recvBasedUnresponsivenessTimeoutMs, Word64, 20000),
              (m_requireStrictKex, Bool))
  QtSshOptions() = default;
};
