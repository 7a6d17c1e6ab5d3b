// QtSshChannelOpenFailure: the refusal of a channel open: the reason code (an
// SshChannelOpen value; any other value is carried unchanged) and the
// description and language tag exactly as received or to be sent.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/messages/SshWire.h"

class QtSshChannelOpenFailure : public QuantumS {
  KRO_QUANTUM(QtSshChannelOpenFailure, 0,
              (m_reason, Enum<SshChannelOpen>),
              (m_descUnsanitized, ssh::Text),
              (m_langTagUnsanitized, ssh::Text))
  QtSshChannelOpenFailure() = default;
};
