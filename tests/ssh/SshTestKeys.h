// Client keypairs for login tests: made by the cryptography module, held
// as the client holds them (private key encrypted under a passphrase or the
// built-in key), with the line that lists the public key in an OpenSSH
// authorized_keys file.
#pragma once

#include <cryptopp/base64.h>

#include <string>

#include "base/CryptBlock.h"
#include "crypto/Keypair.h"
#include "crypto/Xe.h"

namespace logintest {

inline void UseTestBuiltinKeypairKey() {
  static CryptLiteralB key("LoginTestBuiltinKeyOfFiftyLettersAndDigits01234567", 50);
  SshKeys::SetBuiltinKeypairKey(&key);
}

struct TestKeypair {
  RefPtr<SshKeys::Keypair> keypair;
  std::string authorizedLine;  // "<algorithm> <base64 blob> <comment>"
};

// keyAlg: "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa" (2048 bits), ...
// A non-empty passphrase protects the private key; the keypair then holds
// no passphrase until one is cached.
inline TestKeypair MakeTestKeypair(const char16_t* keyAlg, const std::string& passphrase = std::string()) {
  UseTestBuiltinKeypairKey();
  Xe& xe = Xe::InstanceRef();
  XeHandle raw = nullptr;
  const std::u16string alg(keyAlg);
  Xe::CheckResult(xe.XePkPrivGenerate(&raw, keyAlg, alg == u"ssh-rsa" ? 2048 : 0));
  RefPtr<Xe::PkPriv> priv(new Xe::PkPriv(xe, raw));
  datavect<unsigned char> stored, blob;
  priv->Store(stored);
  xe.CreatePkPubFromPriv(priv.GetRef())->Store(blob);
  TestKeypair t;
  t.keypair = RefPtr<SshKeys::Keypair>(new SshKeys::Keypair);
  t.keypair->m_publicKey = blob;
  t.keypair->m_comment = u"login test key";
  if (passphrase.empty()) {
    t.keypair->m_privateKey = SshKeys::EncryptDecrypt::Encrypt(SeqPtr<unsigned char>(stored.data(), stored.size()),
                                                               SshKeys::BuiltinKeypairKey(), false);
  } else {
    RandomCryptBlock<datavect<unsigned char>> pass;
    pass.SetPlainOrThrow(
        SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size()),
        u"login test");
    t.keypair->m_bPassphraseProtected = true;
    t.keypair->m_privateKey =
        SshKeys::EncryptDecrypt::Encrypt(SeqPtr<unsigned char>(stored.data(), stored.size()), pass, true);
  }
  std::string b64;
  CryptoPP::StringSource(std::string(reinterpret_cast<const char*>(blob.data()), blob.size()), true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(b64), false));
  std::string name;
  for (char16_t c : alg) name.push_back(static_cast<char>(c));
  t.authorizedLine = name + " " + b64 + " login-test";
  return t;
}

inline void CachePassphrase(SshKeys::Keypair& k, const std::string& passphrase) {
  RandomCryptBlock<datavect<unsigned char>> pass;
  pass.SetPlainOrThrow(
      SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size()),
      u"login test");
  k.CachePassphrase(pass);
}

}  // namespace logintest
