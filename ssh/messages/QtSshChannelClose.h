// QtSshChannelClose: the end of a channel, in either direction between the
// connection layer and the channel. No fields.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshChannelClose : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshChannelClose, 0)
};
