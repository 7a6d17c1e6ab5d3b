// QtSshKexMismatch: one kind of algorithm has no choice that both sides
// support; both lists of that kind. The kind is one byte on the wire.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/QtSshKexStart.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/messages/SshWire.h"

class QtSshKexMismatch : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshKexMismatch, 0,
                        (m_kexStart, ConstMember<QtSshKexStart>),
                        (m_algKind, Enum8<SshAlgKind>),
                        (m_localAlgs, ssh::Text),
                        (m_remoteAlgs, ssh::Text))
};
