// Passphrase encryption of secrets (private keys, stored passwords).
//
// Current format: four zero bytes, a flags byte (bit 0: memory-hard
// derivation, bits 2-6 its work factor), a salt of 16 to 31 bytes, the padded
// plaintext under AES-256-CTR, then 48 bytes of an HMAC-SHA-512 tag over the
// header, salt and padded plaintext. The keys come from the passphrase and
// the salt by one HMAC-SHA-512 (work factor 0) or by BusyBeaver with 2^w
// steps; the IV is taken from an HMAC of the tag. A legacy format
// (AES-256-CFB with an HMAC-SHA-1 tag) is read, never written.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "base/CryptBlock.h"
#include "base/SeqPtr.h"
#include "base/datavect.h"

class AesPhm {
 public:
  using Passphrase = CryptBlock<datavect<unsigned char>>;

  // Where the salt of the next encryption comes from. Decrypting a current
  // ciphertext stores its salt here, so that the owner encrypting again
  // with the same jar keeps it.
  struct SaltJar {
    enum : uint32_t { Random16 = 1, RandomLength = 2, Stored = 3 };
    uint32_t m_saltType = Random16;
    datavect<unsigned char> m_storedSalt;
  };

  // The largest ciphertext for a plaintext of that length (31-byte salt,
  // 16 bytes of padding).
  static uint32_t MaxCiphertextLen(uint64_t plaintextLen);

  // Writes the current format to out (room for MaxCiphertextLen) and
  // returns its length. workFactor 0 to 31.
  static uint32_t Encrypt(Passphrase& passphrase, unsigned char* out, SeqPtr<unsigned char> plaintext, int workFactor,
                          SaltJar& saltJar);

  // Tries the current format, then the legacy one. {true, n}: out (room for
  // the input's length) holds the plaintext in its first n bytes. Never
  // says why it failed: every failure is {false, 0}. A work factor above
  // maxWorkFactor is refused before any derivation runs.
  static std::pair<bool, uint64_t> Decrypt(Passphrase& passphrase, unsigned char* out, SaltJar& saltJar,
                                           SeqPtr<unsigned char> input, int maxWorkFactor);

  // The 64 bytes of key material: the AES key, then the HMAC key. The hook
  // runs once the passphrase has been fed to the first hash.
  static void DeriveKey(SeqPtr<unsigned char> salt, SeqPtr<unsigned char> passphrase, int workFactor,
                        const std::function<void()>& hook, unsigned char out[64]);
};
