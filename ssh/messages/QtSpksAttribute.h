// QtSpksAttribute: an "attribute" response: an attribute the server
// supports and whether it is compulsory.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSpksAttribute : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSpksAttribute, 0,
                        (m_name, ssh::Text),
                        (m_compulsory, Bool))
};
