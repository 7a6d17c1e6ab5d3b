// SshKeys::ClientKey: a key that an SSH agent listed: its public-key blob
// and comment, with the public-key interface of a keypair.
#pragma once

#include "base/RefCountable.h"
#include "crypto/PublicKeyInfo.h"

namespace SshKeys {

class ClientKey : public PublicKeyInfo, public virtual RefCountable {
 public:
  // Throws when the cryptography module cannot read the blob.
  ClientKey(SeqPtr<unsigned char> blob, SeqPtr<WCHAR> comment) : PublicKeyInfo(blob, comment) {
    uint64_t keyInfo = 0;
    CheckPublicKey(keyInfo);
  }
};

}  // namespace SshKeys
