// QtSshNotifyChannelData: how many data bytes one channel message carried, in
// or out, and of which data type. No component of this process receives it.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/messages/SshWire.h"

class QtSshNotifyChannelData : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshNotifyChannelData, 0,
                        (m_channelNr, Word32),
                        (m_dataType, Enum<SshDataType>),
                        (m_deltaBytesIn, Word32),
                        (m_deltaBytesOut, Word32))
};
