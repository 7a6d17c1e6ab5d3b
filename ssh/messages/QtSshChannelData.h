// QtSshChannelData: one block of channel data in either direction between
// the connection layer and a channel: type 0 for ordinary data, any other
// value the data type code of extended data (1 is standard error).
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/messages/SshWire.h"

class QtSshChannelData : public QuantumS {
  KRO_QUANTUM(QtSshChannelData, 0,
              (m_type, Enum<SshDataType>),
              (m_data, ssh::Bytes))
  QtSshChannelData() = default;
  // Ordinary data; senders of extended data set m_type afterwards.
  explicit QtSshChannelData(const RefPtrConst<QtBytes>& data) : m_data(data) {}
};
