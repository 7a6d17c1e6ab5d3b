// Small helpers of the SSH transport tests: texts between the wide and the
// narrow form, SSH wire strings, byte quanta.
#pragma once

#include <cryptopp/sha.h>

#include <cstdint>
#include <string>

#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"

namespace transporttest {

inline std::string Narrow(SeqPtr<WCHAR> w) {
  std::string s;
  // Anything outside ASCII becomes '?', so two different non-ASCII texts can compare equal after
  // this.
  for (uint64_t i = 0; i < w.size(); ++i) s.push_back(w[i] < 128 ? static_cast<char>(w[i]) : '?');
  return s;
}
inline std::string Narrow(const RefPtrConst<QtStr>& s) { return s ? Narrow(s->AsSeq()) : std::string("<null>"); }

inline ncwstring Wide(const std::string& s) {
  ncwstring w;
  // Through unsigned char first, so byte 0xE9 becomes U+00E9 and not the sign-extended 0xFFE9.
  // Each byte gives one unit; UTF-8 is not decoded.
  for (char c : s) w.push_back(static_cast<WCHAR>(static_cast<unsigned char>(c)));
  return w;
}
inline RefPtrConst<QtStr> Text(const std::string& s) { return RefPtrConst<QtStr>(new QtStr(Wide(s).AsSeq())); }

// Big-endian, as SSH writes its numbers: 258 gives 00 00 01 02.
inline std::string U32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}
// An SSH string: "abc" gives 00 00 00 03 61 62 63, and an empty text just four zero bytes.
inline std::string Str(const std::string& s) { return U32(static_cast<uint32_t>(s.size())) + s; }

inline RefPtrConst<QtBytes> Bytes(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().resize(s.size());
  for (uint64_t i = 0; i < s.size(); ++i) b->GetWritable()[i] = static_cast<unsigned char>(s[i]);
  return b;
}
inline std::string AsString(const RefPtrConst<QtBytes>& b) {
  // Null and empty both come back as an empty string; a test that must tell them apart has to
  // check the pointer.
  if (!b) return std::string();
  SeqPtr<unsigned char> d = b->GetData();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// SHA-256 by another library than the cryptography module.
inline std::string Sha256(const std::string& data) {
  // CalculateDigest() writes the full 32 bytes of SHA-256, so the string needs that size
  // beforehand.
  std::string d(32, '\0');
  CryptoPP::SHA256().CalculateDigest(reinterpret_cast<unsigned char*>(&d[0]),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return d;
}

}  // namespace transporttest
