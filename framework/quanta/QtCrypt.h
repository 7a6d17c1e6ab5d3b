// QtCrypt: a secret (a proxy password, a passphrase) that is never held in
// plain form: the quantum is itself a protected block and offers the
// block's operations to store the secret and get it back.
//
// Wire form: the protected bytes as they are held, as one EncodeString; the
// plain secret and the block's key material never travel. A decoded QtCrypt
// yields the secret only inside the process that protected it. Dumps show
// only the size and capacity of the protected buffer.
#pragma once

#include <cstdint>

#include "base/CryptBlock.h"
#include "base/datavect.h"
#include "framework/Quantum.h"

class QtCrypt : public virtual QuantumS, public RandomCryptBlock<datavect<unsigned char>> {
 public:
  // An empty block; no key is drawn until a secret is stored.
  QtCrypt() = default;

  static SeqPtr<char> QtTypeId() { return "QtCrypt"; }

  SeqPtr<char> GetTypeId() const override { return QtTypeId(); }
  uint64_t Footprint() const override;
  ncwstring Dump(DumpIndent indent, bool brief) const override;
  CodecResult Encode(EncodeContext& ctx) const override;
  // Replaces the protected bytes with the decoded ones.
  CodecResult Decode(DecodeContext& ctx) override;
};
