// QtSpksAddAttribute: one attribute of an "add" request.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSpksAddAttribute : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSpksAddAttribute, 0,
                        (m_name, ssh::Text),
                        (m_value, ssh::Bytes),
                        (m_critical, Bool))
};
