// QtSpksAdd: an "add" request: the key's algorithm and blob, whether it
// replaces a key already there, and its attributes.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"
#include "framework/QtVect.h"
#include "ssh/messages/QtSpksAddAttribute.h"

class QtSpksAdd : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSpksAdd, 0,
                        (m_algorithm, ssh::Text),
                        (m_publicKey, ssh::Bytes),
                        (m_overwrite, Bool),
                        (m_attributes, ConstMember<QtVectS<QtSpksAddAttribute>>))
};
