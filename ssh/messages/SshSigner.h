// SshSigner: one private key of the cryptography module that makes SSH
// signatures. The client's public-key authentication signs its data with a
// signer around the chosen key; the transport's host-key signers (server
// side, not used by the client) hand one to a key-exchange handler inside
// QtSshKexInfo (m_signer), which only carries the counted reference.
//
// When the module says that signing times of the key can leak (RSA, DSA),
// Sign blurs the time a signature takes: a short random sleep before, and a
// sleep after that rounds the call up. Xe::PkPriv::Sign pads the signature
// itself to the algorithm's target time as well; both layers stay.
#pragma once

#include "base/CritSec.h"
#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "crypto/Xe.h"

class SshSigner : public virtual RefCountable {
 public:
  // A signer without a key can only be carried; GetSigAlgs and Sign throw.
  explicit SshSigner(RefPtr<Xe::PkPriv> key);
  ~SshSigner() override;

  // The key's signature algorithms, comma-separated; asked of the module
  // once.
  SeqPtr<WCHAR> GetSigAlgs();
  // The key's own algorithm name ("ssh-rsa", "ssh-ed25519", ...).
  SeqPtr<WCHAR> GetKeyAlg();
  // Whether the key signs with the host-key algorithm of that name.
  bool ServesHostKeyAlg(SeqPtr<char> hostKeyAlg);
  // One signature blob over data with the signature algorithm.
  void Sign(SeqPtr<WCHAR> sigAlg, SeqPtr<unsigned char> data, datavect<unsigned char>& sig);

 private:
  void LoadAlgs();
  // 1 + a uniform draw from 0 to 9 milliseconds.
  DWORD PreSignDelay() const;

  CritSec m_lock;
  RefPtr<Xe> m_xe;
  RefPtr<Xe::PkPriv> m_key;
  basic_ncstring<WCHAR> m_keyAlg;
  basic_ncstring<WCHAR> m_sigAlgs;
};
