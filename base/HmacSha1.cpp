/*
 * Computes HMAC-SHA-1 and compares buffers of equal length, both through Crypto++.
 */
#include "base/HmacSha1.h"

#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/sha.h>

void HmacSha1Key16(const unsigned char key[16], const unsigned char* data, uint64_t len, unsigned char out[20]) {
  CryptoPP::HMAC<CryptoPP::SHA1> mac(key, 16);
  mac.Update(data, static_cast<size_t>(len));
  // Final writes the full 20-byte digest, so out must have room for it.
  mac.Final(out);
}

bool ConstantTimeEqual(const void* a, const void* b, size_t n) noexcept {
  return CryptoPP::VerifyBufsEqual(static_cast<const CryptoPP::byte*>(a), static_cast<const CryptoPP::byte*>(b), n);
}
