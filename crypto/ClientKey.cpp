/*
 * Builds key records stamped with the current time and has the key blob checked before a ClientKey
 * exists.
 */
#include "crypto/ClientKey.h"

#include "base/RateText.h"

namespace SshKeys {

ClientKeyData::ClientKeyData() : m_dateTime(GetLocalOrUtcTime(1)) {}

ClientKeyData::ClientKeyData(SeqPtr<unsigned char> publicKey)
    : m_dateTime(GetLocalOrUtcTime(1)), m_publicKey(publicKey.data(), publicKey.size()) {}

ClientKey::ClientKey(SeqPtr<unsigned char> publicKey, uint64_t& keyInfo)
    : PublicKeyInfo(SeqPtr<unsigned char>(), SeqPtr<WCHAR>()), ClientKeyData(publicKey) {
  // Runs in the body because PublicKeyInfo is constructed first, with an empty blob, before
  // ClientKeyData holds the key.
  CheckPublicKey(keyInfo);
}

ClientKey::ClientKey(SeqPtr<unsigned char> publicKey, SeqPtr<WCHAR> comment)
    : PublicKeyInfo(SeqPtr<unsigned char>(), SeqPtr<WCHAR>()), ClientKeyData(publicKey) {
  m_comment = comment;
  uint64_t keyInfo = 0;
  CheckPublicKey(keyInfo);
}

}  // namespace SshKeys
