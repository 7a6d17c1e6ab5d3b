// QtSshHostKey: a key-exchange handler asks the client session whether it
// trusts the server's host key: the key's algorithm as the cryptography
// module reports it, the negotiated host-key (signature) algorithm and the
// key blob exactly as received. The acceptance is a QtSshHostKeyVerified on
// m_outHostKeyVerified; the ports never travel.
//
// m_trustEstablished means that the first key exchange of the connection
// verified the server's key (or, for a GSS exchange, that the server's
// identity is established without a host key). It never means that any key
// will do: on a re-exchange the session requires the very key blob that the
// first exchange verified and fails the connection otherwise.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtError.h"
#include "ssh/messages/QtSshHostKeyVerified.h"
#include "ssh/messages/SshWire.h"

class QtSshHostKey : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshHostKey, 0,
                        (m_hostKeyAlg, ssh::Text),
                        (m_hostKeySigAlg, ssh::Text),
                        (m_hostKey, ssh::Bytes),
                        (m_trustEstablished, Bool),
                        (m_outHostKeyVerified, Local<QtOutPort<QtSshHostKeyVerified>>),
                        (m_outHostKeyError, Local<QtOutPort<QtError>>))
};
