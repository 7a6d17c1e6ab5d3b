// QtSshOutKexDone: the outbound direction has switched to the keys of a key
// exchange (this side's NEWKEYS went out), with the algorithms negotiated for
// it and the Diffie-Hellman group (null after an elliptic-curve exchange).
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/QtSshDhGroupInfo.h"
#include "ssh/messages/QtSshKexStart.h"
#include "ssh/messages/SshWire.h"

class QtSshOutKexDone : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshOutKexDone, 0,
                        (m_kexStart, ConstMember<QtSshKexStart>),
                        (m_negKexAlg, ssh::Text),
                        (m_negHostKeyAlg, ssh::Text),
                        (m_negCipherAlgOut, ssh::Text),
                        (m_negMacAlgOut, ssh::Text),
                        (m_negComprAlgOut, ssh::Text),
                        (m_dhGroupInfo, ConstMember<QtSshDhGroupInfo>),
                        (m_kexStrict, Bool))
};
