// QtSshKexInfo: what the transport hands a new key-exchange handler: the
// number of the exchange, both version lines, both KEXINIT packets, the
// negotiated key-exchange and host-key algorithms (an empty host-key name for
// an exchange without a host key) and, on the server side, the signer of the
// host key. The signer never travels: a decoded copy has none.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/QtSshInPacket.h"
#include "ssh/messages/QtSshOutPacket.h"
#include "ssh/messages/SshSigner.h"
#include "ssh/messages/SshWire.h"

class QtSshKexInfo : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshKexInfo, 0,
                        (m_kexNr, Word64),
                        (m_localVersion, ssh::Text),
                        (m_remoteVersionUnsanitized, ssh::Text),
                        (m_localKexInit, ConstMember<QtSshOutPacket>),
                        (m_remoteKexInit, ConstMember<QtSshInPacket>),
                        (m_negKexAlg, ssh::Text),
                        (m_negHostKeyAlg, ssh::Text),
                        (m_signer, ssh::Object<SshSigner>))
};
