// Crypt blocks: byte buffers whose content is kept scrambled in memory and
// unscrambled into a caller's buffer only while it is used.
//
// A RandomCryptBlock uses the system's in-process memory protection
// (CryptProtectMemory, same process) or the own cipher: Blowfish-CBC with an
// HMAC-SHA1 integrity check under 32 random bytes of the block (bytes 0-15
// the cipher key, 16-31 the MAC key). Those key bytes are themselves kept
// under the system protection, so they never sit in clear next to the data
// they protect. Literal holders only keep a copy of a literal.
#pragma once

#include <cstdint>

#include "base/NoCopy.h"
#include "base/OpCx.h"
#include "base/WException.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"

class CryptBlockError : public OpEx {
 public:
  CryptBlockError(SeqPtr<WCHAR> operation, const OpCx& msgs) : OpEx(operation, msgs) {}
  CryptBlockError(const CryptBlockError& x) : WException(x), OpEx(x) {}
};

class CryptBlockBase : public NoCrtAllocFail, public NoCopy {
 public:
  datavect<unsigned char> m_crypt;  // the scrambled content; empty = none

  virtual ~CryptBlockBase() = default;

  // Slot 0: stores the bytes scrambled.
  virtual bool CBB_SetCryptFromPlain(const void* plain, uint64_t bytes, OpCx& cx) = 0;
  // Slot 1: capacity in, plain length out.
  virtual bool CBB_GetPlainFromCrypt(void* dest, uint64_t& bytes, OpCx& cx) = 0;
  // Slots 2 and 3: the own cipher's 16-byte keys (null when none).
  virtual const unsigned char* CBB_GetCipherKey() = 0;
  virtual const unsigned char* CBB_GetMacKey() = 0;

  // Stores what the source holds under this block's own protection.
  bool CBB_SetCryptFromCrypt(CryptBlockBase& source, OpCx& cx);

  // The own-cipher format: HMAC (20), IV (8), Blowfish-CBC of the plain
  // text and 1 to 8 bytes of padding.
  bool Old_SetCryptFromPlain(const void* plain, uint64_t bytes, OpCx& cx);
  bool Old_GetPlainFromCrypt(void* dest, uint64_t& bytes, OpCx& cx);

  // Slot 0; a failure throws CryptBlockError with the operation text.
  void SetPlainOrThrow(SeqPtr<unsigned char> plain, SeqPtr<WCHAR> operation);

  bool Empty() const { return m_crypt.s_ == 0; }
};

template <class T>
struct CryptBlockTypeName;
template <>
struct CryptBlockTypeName<datavect<unsigned char>> {
  static constexpr const char16_t* kGet = u"CryptBlock<class datavect<unsigned char> >::GetPlainFromCrypt";
  static constexpr const char* kTry = "CryptBlock<class datavect<unsigned char> >::TryGetPlainFromCrypt";
  static constexpr const char16_t* kAssign = u"RandomCryptBlock<class datavect<unsigned char> >::operator =";
};
template <>
struct CryptBlockTypeName<basic_ncstring<WCHAR>> {
  static constexpr const char16_t* kGet = u"CryptBlock<class basic_ncstring<wchar_t> >::GetPlainFromCrypt";
  static constexpr const char* kTry = "CryptBlock<class basic_ncstring<wchar_t> >::TryGetPlainFromCrypt";
  static constexpr const char16_t* kAssign = u"RandomCryptBlock<class basic_ncstring<wchar_t> >::operator =";
};

// The typed interface: plain text in a T (a byte vector or a wide string).
template <class T>
class CryptBlock : public virtual CryptBlockBase {
 public:
  using value_type = typename T::value_type;

  bool TryGetPlainFromCrypt(T& plain, OpCx& cx);
  void GetPlainFromCrypt(T& plain) {
    OpCx cx;
    if (!TryGetPlainFromCrypt(plain, cx)) throw CryptBlockError(CryptBlockTypeName<T>::kGet, cx);
  }
};

template <class T>
class CryptBlockEx : public CryptBlock<T> {};

class RandomCryptBlockBase : public virtual CryptBlockBase {
 public:
  // With useSystemProtection the system's memory protection, otherwise the
  // own cipher; fixed for the life of the block.
  explicit RandomCryptBlockBase(bool useSystemProtection = true) : m_useSystem(useSystemProtection) {}
  ~RandomCryptBlockBase() override;

  bool CBB_SetCryptFromPlain(const void* plain, uint64_t bytes, OpCx& cx) override;
  bool CBB_GetPlainFromCrypt(void* dest, uint64_t& bytes, OpCx& cx) override;
  const unsigned char* CBB_GetCipherKey() override { return m_keysInUse ? m_keyScratch : nullptr; }
  const unsigned char* CBB_GetMacKey() override { return m_keysInUse ? m_keyScratch + 16 : nullptr; }

  bool UsesSystemProtection() const { return m_useSystem; }

 protected:
  // The own cipher's key material under the system protection: empty until
  // the first own-cipher store.
  datavect<unsigned char> m_keys;
  bool m_useSystem;

 private:
  friend class KeysInUse;
  // The clear keys, only while an own-cipher call runs.
  unsigned char m_keyScratch[32] = {};
  bool m_keysInUse = false;
};

template <class T>
class RandomCryptBlock : public CryptBlockEx<T>, public RandomCryptBlockBase {
 public:
  explicit RandomCryptBlock(bool useSystemProtection = true) : RandomCryptBlockBase(useSystemProtection) {}
  RandomCryptBlock& operator=(RandomCryptBlock& source) {
    if (this == &source) return *this;
    OpCx cx;
    if (!this->CBB_SetCryptFromCrypt(source, cx)) throw CryptBlockError(CryptBlockTypeName<T>::kAssign, cx);
    return *this;
  }
};

class CryptLiteralBase : public virtual CryptBlockBase {
 public:
  bool CBB_SetCryptFromPlain(const void* plain, uint64_t bytes, OpCx& cx) override;
  bool CBB_GetPlainFromCrypt(void* dest, uint64_t& bytes, OpCx& cx) override;
  const unsigned char* CBB_GetCipherKey() override { return nullptr; }
  const unsigned char* CBB_GetMacKey() override { return nullptr; }
};

class CryptLiteralB : public CryptLiteralBase, public CryptBlock<datavect<unsigned char>> {
 public:
  CryptLiteralB(const void* bytes, uint64_t n) { m_crypt.assign(static_cast<const unsigned char*>(bytes), n); }
};

class CryptLiteralW : public CryptLiteralBase, public CryptBlock<basic_ncstring<WCHAR>> {
 public:
  explicit CryptLiteralW(SeqPtr<WCHAR> text) {
    m_crypt.assign(reinterpret_cast<const unsigned char*>(text.data()), text.size() * sizeof(WCHAR));
  }
};

template <class T>
bool CryptBlock<T>::TryGetPlainFromCrypt(T& plain, OpCx& cx) {
  if (this->m_crypt.s_ == 0) {
    plain.clear();
    return true;
  }
  uint64_t units = (this->m_crypt.s_ + sizeof(value_type) - 1) / sizeof(value_type);
  plain.clear();
  if (plain.resize(units) || plain.alloc_fail()) {
    cx.Add(u"CryptBlock: TryGetPlainFromCrypt: Allocation failed");
    return false;
  }
  uint64_t bytes = units * sizeof(value_type);
  value_type* buf;
  if constexpr (sizeof(value_type) == 1)
    buf = plain.data();
  else
    buf = plain.buffer();
  if (!this->CBB_GetPlainFromCrypt(buf, bytes, cx)) {
    plain.clear();
    return false;
  }
  KRO_ENSURE_ABORT_TEXT(bytes <= units * sizeof(value_type), "plainBytes <= plain.size() * sizeof(value_type)",
                        CryptBlockTypeName<T>::kTry);
  plain.resize(bytes / sizeof(value_type));
  return true;
}
