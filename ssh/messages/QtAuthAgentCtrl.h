// QtAuthAgentCtrl: which SSH agent an agent client is to reach. The port and
// key travel with the OpenSsh kind; no sender fills them and the agent client
// reads only the type, but they are serialised and dumped all the same.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshClientEnums.h"
#include "ssh/messages/SshWire.h"

class QtAuthAgentCtrl : public QuantumS {
  KRO_QUANTUM(QtAuthAgentCtrl, 0,
              (m_type, Enum<AuthAgentType>, AuthAgentType::Putty),
              (m_openSshPort, Word16),
              (m_openSshKey, ssh::Bytes))
  QtAuthAgentCtrl() = default;
  QtAuthAgentCtrl(AuthAgentType type, const RefPtrConst<QtBytes>& openSshKey)
      : m_type(type), m_openSshKey(openSshKey) {}
};
