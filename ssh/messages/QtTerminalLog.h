// QtTerminalLog: a log message of the terminal helper program: its severity
// and text. Read from another program's frames.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshClientEnums.h"
#include "ssh/messages/SshWire.h"

class QtTerminalLog : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtTerminalLog, 0,
                        (m_type, Enum8<TerminalLogType>),
                        (m_msg, ssh::Text))
};
