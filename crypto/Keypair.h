// Client keypairs: the stored record (comment, public blob, private key
// encrypted under a passphrase or under the built-in key, creation time),
// the keypair validated through the cryptography module, a record whose key
// the module cannot load, and the token the rest of the system handles.
//
// A private key "without a passphrase" is encrypted under the built-in key
// (a setting of the program): that hides it from a casual look, it does not
// protect it from anyone who has the program's settings.
#pragma once

#include <cstdint>

#include "base/CallStack.h"
#include "base/CryptBlock.h"
#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "crypto/PublicKeyInfo.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"

namespace SshKeys {

// The key that encrypts private keys stored without a passphrase. The
// program sets it once at start-up; using keypairs before fails an ensure
// check.
void SetBuiltinKeypairKey(CryptBlock<datavect<unsigned char>>* key);
CryptBlock<datavect<unsigned char>>& BuiltinKeypairKey();

// The setting that replaces the key built into the program (an
// environment variable; unset or empty: the built-in value).
inline constexpr const WCHAR* kBuiltinKeypairKeySetting = u"KRO_BUILTIN_KEYPAIR_KEY";
// The key's bytes: the setting's UTF-8 value, else the built-in key. The
// setting is read once and leaves the environment (its bytes wiped), so that
// no child process inherits the secret.
basic_ncstring<char> ReadBuiltinKeypairKeySetting();

class KeypairData {
 public:
  static constexpr unsigned char msc_nVersion = 1;

  KeypairData();
  KeypairData(const KeypairData& x);
  KeypairData& operator=(const KeypairData& x);
  virtual ~KeypairData() = default;

  void EncodeT(EncodeContext& ctx, const CallStack* cs) const;
  void DecodeT(DecodeContext& ctx, const CallStack* cs);

  basic_ncstring<WCHAR> m_comment;
  datavect<unsigned char> m_publicKey;
  datavect<unsigned char> m_privateKey;  // encrypted
  bool m_bPassphraseProtected = false;
  RandomCryptBlock<datavect<unsigned char>> m_cachedPassphrase;
  unsigned char m_nExtendedVersion = 1;
  int64_t m_dateTime = 0;
  datavect<unsigned char> m_extended;
};

class EncryptDecrypt {
 public:
  // Work factor 20 under a passphrase, 0 under the built-in key.
  static datavect<unsigned char> Encrypt(SeqPtr<unsigned char> plaintext, CryptBlock<datavect<unsigned char>>& key,
                                         bool passphrase);
  // Throws LitInvalidArgument "EncryptDecrypt: incorrect key" on failure.
  static datavect<unsigned char> Decrypt(SeqPtr<unsigned char> ciphertext, CryptBlock<datavect<unsigned char>>& key);
};

// The old private-key form: a 64-bit length in front of "ssh-dss" or
// "ssh-rsa".
bool IsLegacyPrivateKey(SeqPtr<WCHAR> keyAlgorithm, SeqPtr<unsigned char> decrypted);

class Keypair : public PublicKeyInfo, public EncryptDecrypt, public KeypairData, public virtual RefCountable {
 public:
  Keypair();
  Keypair(const Keypair& x);
  Keypair(DecodeContext& ctx, uint64_t keyInfo[2], const CallStack* parent);
  Keypair& operator=(const Keypair&) = delete;

  basic_ncstring<WCHAR> GetComment() const override { return m_comment; }
  datavect<unsigned char> GetPublicKeyBlob() const override { return m_publicKey; }

  void DecodeT(DecodeContext& ctx, uint64_t keyInfo[2], const CallStack* cs);
  // Checks the public key, decrypts the private key and checks that the two
  // belong together. False for a wrong or missing passphrase.
  bool Validate(uint64_t keyInfo[2]);
  void CachePassphrase(CryptBlock<datavect<unsigned char>>& passphrase);
  bool HasCachedPassphrase() const { return !m_cachedPassphrase.Empty(); }
  bool TestPassphrase();
  // The decrypted private key in the module's stored form.
  datavect<unsigned char> GetPrivateKey();
  datavect<unsigned char> GetStoredPrivateKey() const { return m_privateKey; }

  uint64_t m_keyInfo[2] = {0, 0};
  bool m_validated = false;
  bool m_passphraseOk = false;

 private:
  CryptBlock<datavect<unsigned char>>& Key();
  void AssignFrom(const Keypair& x);
};

// A key pair from the base64 text of its stored data (the form a settings
// file holds); null when the text is not base64 or its bytes are not stored
// key-pair data. The private key is not decrypted.
RefPtr<Keypair> KeypairFromBase64(SeqPtr<WCHAR> text);
// Whether the base64 text holds stored key-pair data, read without the
// key that protects the private key (which the reader may not have).
bool IsStoredKeypairText(SeqPtr<WCHAR> text);

class KeypairToken : public PublicKeyInfoInterface, public virtual RefCountable {
 public:
  class UnknownKeypair : public KeypairData, public PublicKeyInfo, public virtual RefCountable {
   public:
    UnknownKeypair() : PublicKeyInfo(SeqPtr<unsigned char>(), SeqPtr<WCHAR>()) { m_algorithmFromBlob = 1; }
    basic_ncstring<WCHAR> GetComment() const override { return m_comment; }
    datavect<unsigned char> GetPublicKeyBlob() const override { return m_publicKey; }
  };

  KeypairToken(DecodeContext& ctx, const CallStack* parent);
  KeypairToken(const KeypairToken&) = delete;
  KeypairToken& operator=(const KeypairToken&) = delete;

  void DecodeT(DecodeContext& ctx, const CallStack* cs);
  void EncodeT(EncodeContext& ctx, const CallStack* cs) const;
  datavect<unsigned char> GetKeypairToken() const;

  basic_ncstring<WCHAR> GetInfoString(uint32_t index) const override;
  std::pair<uint32_t, uint32_t> GetKeyBits() const override;
  basic_ncstring<WCHAR> GetMd5Fingerprint() const override;
  basic_ncstring<WCHAR> GetBubbleBabble() const override;
  basic_ncstring<WCHAR> GetSha256Fingerprint() const override;
  basic_ncstring<WCHAR> GetComment() const override;
  datavect<unsigned char> GetPublicKeyBlob() const;

  RefPtrConst<Keypair> GetVerifiedKeypairPtr() const;
  RefPtr<Keypair> GetVerifiedKeypairNonConst() const;

  RefPtrConst<Keypair> m_keypair;
  RefPtr<Keypair> m_keypairNonConst;
  RefPtr<UnknownKeypair> m_unknownKeypair;

 private:
  const PublicKeyInfo& Info() const;
};

}  // namespace SshKeys
