// QtSshKexResult: the outcome of a successful key exchange, from the
// key-exchange handler to the transport: the shared secret K, the exchange
// hash H, the group (null after an elliptic-curve exchange) and the number of
// inbound packets the handler took. The secret travels as plain bytes inside
// the process; its dump shows only its size.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/QtSshDhGroupInfo.h"
#include "ssh/messages/SshWire.h"

class QtSshKexResult : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshKexResult, 0,
                        (m_k, ssh::SecretBytes),
                        (m_h, ssh::Bytes),
                        (m_dhGroupInfo, ConstMember<QtSshDhGroupInfo>),
                        (m_nrInPacketsProcessed, Word64))
};
