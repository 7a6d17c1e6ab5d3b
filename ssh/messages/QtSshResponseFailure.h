// QtSshResponseFailure: a channel's set-up request ("subsystem" or "exec")
// did not succeed: the data of the server's failure response (null when the
// channel ended without one) and the standard-error data that the channel
// collected until then.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshResponseFailure : public QuantumS {
  KRO_QUANTUM(QtSshResponseFailure, 0,
              (m_responseData, ssh::Bytes),
              (m_channelStdErr, ssh::Bytes))
  QtSshResponseFailure() = default;
};
