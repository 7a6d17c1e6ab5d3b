/*
 * Supplies two helpers for guarding a registry change: a name of fixed length hashed from key path
 * and value name, and the hive test that picks the "Local\" or "Global\" mutex prefix.
 */
#include "base/SafeRegModify.h"

#include <cryptopp/sha.h>

#include "base/HexEncode.h"

namespace Pemlib {

void MakeRegGuardName(SeqPtr<WCHAR> keyPath, SeqPtr<WCHAR> valueName, basic_ncstring<WCHAR>& out) {
  // With transactions the guard name is case-sensitive: the key path and
  // the value name are hashed as they are.
  CryptoPP::SHA1 sha;
  // size() counts 16-bit units, hence the doubling to bytes.
  sha.Update(reinterpret_cast<const CryptoPP::byte*>(keyPath.data()), keyPath.size() * 2);
  sha.Update(reinterpret_cast<const CryptoPP::byte*>(valueName.data()), valueName.size() * 2);
  unsigned char digest[20];
  sha.Final(digest);
  out = SeqPtr<WCHAR>(u"Tarvane-Pemlib-CRegSafeModify-Guard-");
  HexEncode(SeqPtr<unsigned char>(digest, 20), out, false, 0, nullptr, false);
}

bool IsCurrentUserKeyPath(SeqPtr<WCHAR> keyPath) {
  for (SeqPtr<WCHAR> prefix : {SeqPtr<WCHAR>(u"HKCU\\"), SeqPtr<WCHAR>(u"HKEY_CURRENT_USER\\")}) {
    if (keyPath.size() < prefix.size()) continue;
    bool same = true;
    for (uint64_t i = 0; i < prefix.size() && same; ++i) {
      WCHAR c = keyPath[i];
      // Only the path is folded, so the prefixes must stay upper-case. "hkcu\Software" matches;
      // "HKCU" without a backslash is too short.
      if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - u'a' + u'A');
      same = c == prefix[i];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace Pemlib
