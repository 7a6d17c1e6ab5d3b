// QtSshKeyMaterial: what one direction of a connection needs to switch to the
// keys of a finished key exchange: the algorithms negotiated for it, the
// initial IV, the encryption and integrity keys, and whether strict key
// exchange is in force. The transport sends one per direction to the packet
// encoder and decoder. The IV and keys travel as plain bytes inside the
// process; dumps show only their sizes.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshKeyMaterial : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshKeyMaterial, 0,
                        (m_cipherAlg, ssh::Text),
                        (m_iv, ssh::SecretBytes),
                        (m_cipherKey, ssh::SecretBytes),
                        (m_macAlg, ssh::Text),
                        (m_macKey, ssh::SecretBytes),
                        (m_comprAlg, ssh::Text),
                        (m_kexStrict, Bool))
};
