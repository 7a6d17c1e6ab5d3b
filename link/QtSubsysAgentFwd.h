// QtSubsysAgentFwd: the SSH server's agent-forwarding settings: which kinds
// of agent connection are accepted and which socket provider to use.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/SocketProvider.h"

class QtSubsysAgentFwd : public QuantumS {
  KRO_QUANTUM(QtSubsysAgentFwd, 56,
              (m_acceptCygwin, Bool, true),
              (m_acceptPutty, Bool, true),
              (m_socketProvider, Enum<SocketProviderWire>, SocketProvider::Any))

 public:
  QtSubsysAgentFwd() = default;
};
