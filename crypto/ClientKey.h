// The user's own public keys offered for authentication (a key that an SSH
// agent listed, for example): the stored record and the key object with
// its public-key information.
#pragma once

#include <cstdint>

#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "crypto/PublicKeyInfo.h"

namespace SshKeys {

class ClientKeyData {
 public:
  ClientKeyData();  // the current UTC time, everything else empty
  explicit ClientKeyData(SeqPtr<unsigned char> publicKey);
  ClientKeyData(const ClientKeyData&) = default;
  ClientKeyData& operator=(const ClientKeyData&) = default;
  virtual ~ClientKeyData() = default;  // strings and bytes wipe themselves

  uint32_t m_number = 0;
  int64_t m_dateTime = 0;  // microseconds since 1 January 0001, UTC
  basic_ncstring<WCHAR> m_comment;
  datavect<unsigned char> m_publicKey;
  datavect<unsigned char> m_extended;
};

class ClientKey : public PublicKeyInfo, public ClientKeyData, public virtual RefCountable {
 public:
  // A new record with the blob, parsed by the cryptography module: a blob
  // it cannot read throws (DecodeErr or the module's exception) and no
  // object is made. keyInfo receives the module's info value of the key.
  ClientKey(SeqPtr<unsigned char> publicKey, uint64_t& keyInfo);
  // The same with the key's comment.
  ClientKey(SeqPtr<unsigned char> publicKey, SeqPtr<WCHAR> comment);

  basic_ncstring<WCHAR> GetComment() const override { return m_comment; }
  datavect<unsigned char> GetPublicKeyBlob() const override { return m_publicKey; }
};

}  // namespace SshKeys
