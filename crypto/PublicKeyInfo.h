// What the system shows and stores about an SSH public key: algorithm,
// display name, signature algorithms, size and fingerprints (MD5, Bubble
// Babble of SHA-1, SHA-256), computed once through the cryptography module
// and shared by every copy of the object.
#pragma once

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace SshKeys {

class PublicKeyInfoInterface {
 public:
  // 0 the display name, 1 the key algorithm, 2 the signature-algorithm list.
  virtual basic_ncstring<WCHAR> GetInfoString(uint32_t index) const = 0;
  // The key size and the effective security, in bits.
  virtual std::pair<uint32_t, uint32_t> GetKeyBits() const = 0;
  virtual basic_ncstring<WCHAR> GetMd5Fingerprint() const = 0;
  virtual basic_ncstring<WCHAR> GetBubbleBabble() const = 0;
  virtual basic_ncstring<WCHAR> GetSha256Fingerprint() const = 0;
  virtual basic_ncstring<WCHAR> GetComment() const = 0;

 protected:
  ~PublicKeyInfoInterface() = default;
};

class PublicKeyInfo : public PublicKeyInfoInterface {
 public:
  // Filled once, then read-only and shared.
  struct PublicKeyInfoCache : public RefCountable {
    uint64_t m_keyInfo = 0;
    basic_ncstring<WCHAR> m_displayName;
    basic_ncstring<WCHAR> m_keyAlgorithm;
    basic_ncstring<WCHAR> m_signatureAlgorithms;
    uint32_t m_keyBits = 0;
    uint32_t m_effectiveSecurityBits = 0;
    basic_ncstring<WCHAR> m_md5Fingerprint;
    basic_ncstring<WCHAR> m_bubbleBabble;
    basic_ncstring<WCHAR> m_sha256Fingerprint;
  };

  PublicKeyInfo(SeqPtr<unsigned char> blob, SeqPtr<WCHAR> comment);
  // A copy shares the source's cache; its lock starts free.
  PublicKeyInfo(const PublicKeyInfo& x);
  PublicKeyInfo& operator=(const PublicKeyInfo& x);
  virtual ~PublicKeyInfo();

  // A copy of the key's SSH public-key blob; derived classes give their own.
  virtual datavect<unsigned char> GetPublicKeyBlob() const;

  basic_ncstring<WCHAR> GetInfoString(uint32_t index) const override;
  std::pair<uint32_t, uint32_t> GetKeyBits() const override;
  basic_ncstring<WCHAR> GetMd5Fingerprint() const override;
  basic_ncstring<WCHAR> GetBubbleBabble() const override;
  basic_ncstring<WCHAR> GetSha256Fingerprint() const override;
  basic_ncstring<WCHAR> GetComment() const override;

  // The cache, built on first use; keyInfo receives the module's info value
  // of the key. The module's exceptions propagate and nothing is cached.
  RefPtrConst<PublicKeyInfoCache> GetInfoCache(uint64_t& keyInfo) const;
  // True once the module has accepted the blob; throws otherwise.
  bool CheckPublicKey(uint64_t& keyInfo) const;
  // Drops the cache; called whenever the blob is replaced.
  void ResetInfoCache();

  // The display name of a key algorithm.
  static basic_ncstring<WCHAR> DisplayName(SeqPtr<WCHAR> keyAlgorithm);

 protected:
  mutable std::atomic<uint32_t> m_cacheLock{0};
  mutable RefPtrConst<PublicKeyInfoCache> m_cache;
  datavect<unsigned char> m_blob;
  basic_ncstring<WCHAR> m_keyComment;
  // Set when the module cannot read the key: the algorithm comes from the
  // blob itself and nothing else is known.
  uint32_t m_algorithmFromBlob = 0;

 private:
  void Lock() const;
  void Unlock() const;
  RefPtrConst<PublicKeyInfoCache> Cached() const;
};

}  // namespace SshKeys
