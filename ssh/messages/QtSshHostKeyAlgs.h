// QtSshHostKeyAlgs: the host-key algorithm lists that both sides offered in
// the KEXINIT messages of a key exchange.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/QtSshKexStart.h"
#include "ssh/messages/SshWire.h"

class QtSshHostKeyAlgs : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshHostKeyAlgs, 0,
                        (m_kexStart, ConstMember<QtSshKexStart>),
                        (m_localAlgs, ssh::Text),
                        (m_remoteAlgs, ssh::Text))
};
