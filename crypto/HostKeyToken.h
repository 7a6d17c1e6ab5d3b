// Remembered host keys: the binary host-key record, the fingerprint-only
// record, and the token that the host-key store and the profile code pass
// around, which holds one of four kinds of key and answers the public-key
// questions for it.
//
// Records carry a version byte and an extended-version byte; a record of a
// later version keeps the bytes of fields this reader does not know and
// writes them back unchanged.
#pragma once

#include <cstdint>

#include "base/CallStack.h"
#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "crypto/PublicKeyInfo.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"

namespace SshKeys {

class HostKeyData {
 public:
  static constexpr unsigned char msc_nVersion = 1;

  HostKeyData();  // version 1, the current UTC time, everything else empty
  // A new record for a host key: the given host, port and blob, origin 0.
  HostKeyData(SeqPtr<WCHAR> host, uint32_t port, SeqPtr<unsigned char> publicKey);
  HostKeyData(const HostKeyData&) = default;
  HostKeyData& operator=(const HostKeyData&) = default;
  virtual ~HostKeyData() = default;

  void EncodeT(EncodeContext& ctx, const CallStack* cs) const;
  void DecodeT(DecodeContext& ctx, const CallStack* cs);
  // Reads a whole record and returns only its origin.
  static unsigned char DecodeOrigin(DecodeContext& ctx, const CallStack* cs);

  unsigned char m_nExtendedVersion = 1;
  basic_ncstring<WCHAR> m_host;
  uint32_t m_nPort = 0;
  int64_t m_dateTime = 0;  // microseconds since 1 January 0001, UTC
  basic_ncstring<WCHAR> m_comment;
  datavect<unsigned char> m_publicKey;
  unsigned char m_origin = 0;  // 0 saved by the user, 1 saved automatically
  datavect<unsigned char> m_extended;
};

class KeyFingerprint : public virtual RefCountable {
 public:
  enum Type : uint32_t { Md5 = 1, BubbleBabble = 2, Sha256 = 3 };

  KeyFingerprint() = default;
  // Copies type, bytes, comment and time; the text is its own.
  KeyFingerprint(const KeyFingerprint& x);
  KeyFingerprint& operator=(const KeyFingerprint&) = delete;
  ~KeyFingerprint() override;

  void EncodeT(EncodeContext& ctx, const CallStack* cs) const;
  void DecodeT(DecodeContext& ctx, const CallStack* cs);
  // MD5 as lower-case hex with ":" between bytes, Bubble Babble, or SHA-256
  // as base64 without its padding (43 characters for 32 bytes).
  SeqPtr<WCHAR> GetText() const;
  basic_ncstring<WCHAR> GetComment() const { return m_comment; }

  uint32_t m_type = Sha256;
  datavect<unsigned char> m_fingerprint;
  basic_ncstring<WCHAR> m_comment;
  int64_t m_insertTime = 0;

 private:
  mutable basic_ncstring<WCHAR>* m_text = nullptr;
};

// A remembered host key: the public-key information of the blob held in
// its own record.
class HostKey : public virtual RefCountable, public PublicKeyInfo {
 public:
  // Picks the constructor that marks a copy as saved by the client itself.
  struct AutoSaved {};

  HostKey();
  // A copy of a host key (also of an unknown host key's record): the same
  // key information and record, origin included.
  HostKey(const HostKey& x) : RefCountable(), PublicKeyInfo(x), m_data(x.m_data) {}
  // The same copy, made to be saved automatically: origin 1.
  HostKey(const HostKey& x, AutoSaved) : HostKey(x) { m_data.m_origin = 1; }
  // A new record from the three values; the blob is then parsed by the
  // cryptography module, whose exceptions propagate.
  HostKey(SeqPtr<WCHAR> host, uint32_t port, SeqPtr<unsigned char> publicKey, uint64_t& keyInfo);
  HostKey& operator=(const HostKey& x);

  datavect<unsigned char> GetPublicKeyBlob() const override { return m_data.m_publicKey; }
  basic_ncstring<WCHAR> GetComment() const override { return m_data.m_comment; }

  // Reads a record into target and checks its public key with the module;
  // target changes only when both succeed.
  static void DecodeT(HostKey& target, DecodeContext& ctx, uint64_t& keyInfo, const CallStack* cs);

  HostKeyData m_data;
};

class HostKeyToken : public PublicKeyInfoInterface, public virtual RefCountable {
 public:
  // A record whose key the module cannot load: kept with all its data, its
  // algorithm read from the blob.
  class UnknownHostKey : public HostKey {
   public:
    UnknownHostKey() { m_algorithmFromBlob = 1; }
    UnknownHostKey(const UnknownHostKey& x) : RefCountable(), HostKey(x) {}
    void DecodeT(DecodeContext& ctx, const CallStack* cs);
  };
  // A bare public key without host data.
  class PublicHostKey : public virtual RefCountable, public PublicKeyInfo {
   public:
    PublicHostKey(SeqPtr<unsigned char> blob, SeqPtr<WCHAR> comment) : PublicKeyInfo(blob, comment) {}
    PublicHostKey(const PublicHostKey& x) : RefCountable(), PublicKeyInfo(x) {}
  };

  HostKeyToken() = default;
  // Decodes a fingerprint record (flag set) or a host-key record; a record
  // whose key the module rejects becomes an unknown host key.
  HostKeyToken(DecodeContext& ctx, bool fingerprint, const CallStack* cs);
  // Takes over the caller's reference, which becomes null.
  explicit HostKeyToken(RefPtr<HostKey>& key);
  // A deep copy: the copy's key, fingerprint or public key is an object of
  // its own, which the copy may change.
  HostKeyToken(const HostKeyToken& x);
  HostKeyToken& operator=(const HostKeyToken&) = delete;

  bool IsVerifiedKey() const { return static_cast<bool>(m_hostKey); }
  bool IsAnyHostKey() const { return m_hostKey || m_unknownHostKey; }
  // The verified host key; an ensure failure when the token holds none.
  const HostKey& GetVerifiedKey() const;

  void EncodeT(EncodeContext& ctx, const CallStack* cs) const;

  basic_ncstring<WCHAR> GetInfoString(uint32_t index) const override;
  std::pair<uint32_t, uint32_t> GetKeyBits() const override;
  basic_ncstring<WCHAR> GetMd5Fingerprint() const override;
  basic_ncstring<WCHAR> GetBubbleBabble() const override;
  basic_ncstring<WCHAR> GetSha256Fingerprint() const override;
  basic_ncstring<WCHAR> GetComment() const override;

  basic_ncstring<WCHAR> GetHost() const;
  uint32_t GetPort() const;
  int64_t GetDateTime() const;
  unsigned char GetOrigin() const;
  datavect<unsigned char> GetPublicKeyBlob() const;

  RefPtrConst<HostKey> m_hostKey;
  RefPtr<HostKey> m_hostKeyNonConst;
  RefPtrConst<KeyFingerprint> m_fingerprint;
  RefPtr<KeyFingerprint> m_fingerprintNonConst;
  RefPtr<UnknownHostKey> m_unknownHostKey;
  RefPtr<PublicHostKey> m_publicHostKey;

 private:
  // The key whose public-key answers count: host key, else public host key,
  // else unknown host key (when withUnknown).
  const PublicKeyInfo* Info(bool withUnknown) const;
  const HostKeyData* Data() const;
};

}  // namespace SshKeys
