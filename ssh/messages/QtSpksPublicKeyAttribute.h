// QtSpksPublicKeyAttribute: one attribute of a "publickey" response.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSpksPublicKeyAttribute : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSpksPublicKeyAttribute, 0,
                        (m_name, ssh::Text),
                        (m_value, ssh::Bytes))
};
