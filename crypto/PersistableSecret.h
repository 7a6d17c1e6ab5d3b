// A secret (a proxy password, a keypair's stored secret, a profile
// password) kept scrambled in memory and written to storage in one of
// several protected forms: passphrase-encrypted under the owner's static
// key or a process-wide key, sealed for the user or the machine, or reduced
// to a one-way HMAC. Reading also accepts the base library's older form.
#pragma once

#include <cstdint>
#include <functional>

#include "base/CryptBlock.h"
#include "base/LazySingleton.h"
#include "base/SeqPtr.h"
#include "base/datavect.h"
#include "crypto/AesPhm.h"
#include "framework/CodecResult.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"

class PersistableSecret {
 public:
  enum EncType : uint32_t {
    NoOverride = 0,
    StaticKey = 1,
    GlobalKey = 2,
    CryptProtData = 3,
    CryptProtDataLocalMachine = 4,
    Hmac = 5,  // written only, never read
  };

  struct Context {
    EncType m_encTypeOverride = NoOverride;
    uint64_t m_nrImportFailures = 0;
    uint64_t m_nrImportSuccesses = 0;
    uint64_t m_nrExports = 0;
  };

  // The older protected form, keyed by the two halves of a 32-byte static
  // key.
  class OldCryptBlock : public CryptBlockEx<datavect<unsigned char>> {
   public:
    explicit OldCryptBlock(SeqPtr<unsigned char> staticKey);
    bool CBB_SetCryptFromPlain(const void* plain, uint64_t bytes, OpCx& cx) override {
      return Old_SetCryptFromPlain(plain, bytes, cx);
    }
    bool CBB_GetPlainFromCrypt(void* dest, uint64_t& bytes, OpCx& cx) override {
      return Old_GetPlainFromCrypt(dest, bytes, cx);
    }
    const unsigned char* CBB_GetCipherKey() override { return m_staticKey.data(); }
    const unsigned char* CBB_GetMacKey() override { return m_staticKey.data() + 16; }

   private:
    SeqPtr<unsigned char> m_staticKey;
  };

  // defEncType is neither NoOverride nor StaticKey. The static key is a
  // view of bytes the owner keeps alive.
  PersistableSecret(EncType defEncType, SeqPtr<unsigned char> staticKey);
  PersistableSecret(const PersistableSecret&) = delete;
  PersistableSecret& operator=(const PersistableSecret&) = delete;

  // Empty stored bytes give an empty secret (true). Wrong bytes never
  // throw: false, a counted failure, and the secret stays as it was.
  bool ImportSecret(Context& cx, SeqPtr<unsigned char> stored);
  void ExportSecret(Context& cx, datavect<unsigned char>& out);
  CodecResult DecodeAndImport(DecodeContext& dc, Context& cx, bool& imported);
  CodecResult ExportAndEncode(EncodeContext& ec, Context& cx);

  // The secret in memory.
  RandomCryptBlock<datavect<unsigned char>>& Secret() { return m_secret; }
  void SetSecret(SeqPtr<unsigned char> plain) { m_secret.SetPlainOrThrow(plain, u"PersistableSecret::SetSecret"); }

  // Told when an import succeeded only through a fallback (the older
  // protected form, or the static key after another form failed), so that
  // the owner can log it; the next export writes the form asked for.
  std::function<void(SeqPtr<WCHAR>)> m_onFallbackImport;

  EncType m_defEncType;
  SeqPtr<unsigned char> m_staticKey;
  RandomCryptBlock<datavect<unsigned char>> m_secret;
  AesPhm::SaltJar m_saltJar;

 private:
  EncType Form(const Context& cx) const { return cx.m_encTypeOverride != NoOverride ? cx.m_encTypeOverride : m_defEncType; }
  bool ImportUsingAesPhm(CryptBlock<datavect<unsigned char>>& passphrase, SeqPtr<unsigned char> stored);
  bool ImportUsingCryptProtData(SeqPtr<unsigned char> stored);
  bool ImportUsingOldCryptBlock(SeqPtr<unsigned char> stored);
  void ExportUsingAesPhm(CryptBlock<datavect<unsigned char>>& passphrase, datavect<unsigned char>& out);
  void ExportUsingCryptProtData(DWORD flag, datavect<unsigned char>& out);
  void ExportHmac(CryptBlock<datavect<unsigned char>>& key, datavect<unsigned char>& out);
  void Clear();
};

// A process-wide key for the GlobalKey and Hmac forms. Nothing in this
// system stores one, so using those forms ends at the ensure check.
class GlobalEncKey {
 public:
  GlobalEncKey() { LazySingleton<GlobalEncKey>::CheckInstantiation(); }
  static CryptBlock<datavect<unsigned char>>& GetKey();

  RandomCryptBlock<datavect<unsigned char>> m_key;
  bool m_globalKeySet = false;
};
