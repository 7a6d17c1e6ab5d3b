// QtSpksPublicKey: a "publickey" response: one key the server keeps for the
// user, with its attributes.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"
#include "framework/QtVect.h"
#include "ssh/messages/QtSpksPublicKeyAttribute.h"

class QtSpksPublicKey : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSpksPublicKey, 0,
                        (m_algorithm, ssh::Text),
                        (m_publicKey, ssh::Bytes),
                        (m_attributes, ConstMember<QtVectS<QtSpksPublicKeyAttribute>>))
};
