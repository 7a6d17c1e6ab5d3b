// SshSigner: a host-key signer of the server side of an SSH connection. The
// transport keeps its signers and, when a key exchange starts, hands the one
// that serves the negotiated host-key algorithm to the key-exchange handler
// inside QtSshKexInfo (m_signer). The message only holds the counted
// reference; it never calls the signer and never writes it anywhere.
#pragma once

#include "base/RefCountable.h"
#include "base/SeqPtr.h"

class SshSigner : public virtual RefCountable {
 public:
  // Whether this signer's key serves the host-key algorithm of that name
  // ("ssh-ed25519", "rsa-sha2-256", ...).
  virtual bool ServesHostKeyAlg(SeqPtr<char> hostKeyAlg) const = 0;
};
