// QtSshInKexDone: the inbound direction has switched to the keys of a key
// exchange (the peer's NEWKEYS arrived), with the algorithms negotiated for
// it. The sender always sets m_kexStart and the texts.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/QtSshKexStart.h"
#include "ssh/messages/SshWire.h"

class QtSshInKexDone : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshInKexDone, 0,
                        (m_kexStart, ConstMember<QtSshKexStart>),
                        (m_negKexAlg, ssh::Text),
                        (m_negHostKeyAlg, ssh::Text),
                        (m_negCipherAlgIn, ssh::Text),
                        (m_negMacAlgIn, ssh::Text),
                        (m_negComprAlgIn, ssh::Text),
                        (m_kexStrict, Bool))
};
