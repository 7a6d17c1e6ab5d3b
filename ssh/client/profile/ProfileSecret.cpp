/*
 * Keeps the two built-in keys as state shared by the whole program and wraps a persistable secret
 * around one of them, or around an empty key. The getters and the setter all pass through one
 * settings read, which runs once, before the keys are first handed out or replaced. A secret picks
 * its key when it is constructed, so keys have to be set before the secrets that should use them
 * are made.
 */
#include "ssh/client/profile/ProfileSecret.h"

#include <cstring>

#include "base/Ensure.h"
#include "ssh/client/KeySetting.h"

namespace TskProfile {

namespace {

// Our own values; see the header.
unsigned char g_keywordKey[52] = {'m', '2', 'x', 'm', 'u', ')', 'O', 'o', 'c', '/', '-', 'f', ';',
                                  'M', '#', 'U', 'B', '(', 'x', 'Q', '6', 'F', 'o', '}', '3', 'S',
                                  'q', 'O', '|', 'f', '(', 'P', 'O', '4', '>', 'a', '4', 'Q', '_',
                                  'o', 'v', 'V', '0', '0', 'o', 'G', '=', ';', '=', 'T', '6', 'd'};
unsigned char g_passwordKey[52] = {'3', '6', 'i', 'm', 'b', '7', '1', 't', '2', 'l', 'z', 'i', 'q',
                                   '6', 'n', '8', '2', '5', '6', '2', 'i', 't', 'l', '3', 'h', 'y',
                                   '2', 'o', 'z', '5', 'x', 'k', '5', 'x', 'm', 's', 'h', '1', 'n',
                                   '5', 't', '8', '3', '5', 'i', '8', 'i', '6', '4', 'g', 'g', 'q'};

bool IsPrintable(unsigned char c) { return c >= 0x21 && c <= 0x7E; }

bool Printable52(SeqPtr<unsigned char> k) {
  if (k.size() != 52) return false;
  for (uint64_t i = 0; i < 52; ++i)
    if (!IsPrintable(k[i])) return false;
  return true;
}

// The settings are read on first use of either key.
void ReadSettings() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait until the keys are filled in.
  static const bool once = [] {
    ReadKeySetting(u"KRO_PROFILE_KEYWORD_KEY", g_keywordKey, 52, IsPrintable);
    ReadKeySetting(u"KRO_PROFILE_PASSWORD_KEY", g_passwordKey, 52, IsPrintable);
    return true;
  }();
  (void)once;
}

}  // namespace

SeqPtr<unsigned char> BuiltinKeywordKey() {
  ReadSettings();
  return SeqPtr<unsigned char>(g_keywordKey, 52);
}
SeqPtr<unsigned char> BuiltinPasswordKey() {
  ReadSettings();
  return SeqPtr<unsigned char>(g_passwordKey, 52);
}

void SetProfileBuiltinKeys(SeqPtr<unsigned char> keyword52, SeqPtr<unsigned char> password52) {
  // Reading the settings first keeps a later first use from overwriting the keys set here.
  ReadSettings();
  // Both keys are checked before either is copied, so a bad one leaves the old pair in place.
  KRO_ENSURE(Printable52(keyword52) && Printable52(password52), "TskProfile::SetProfileBuiltinKeys");
  std::memcpy(g_keywordKey, keyword52.data(), 52);
  std::memcpy(g_passwordKey, password52.data(), 52);
}

ProfileSecret::ProfileSecret(Key key)
    : m_p(new PersistableSecret(PersistableSecret::CryptProtData, key == Key::Keyword    ? BuiltinKeywordKey()
                                                                  : key == Key::Password ? BuiltinPasswordKey()
                                                                                         : SeqPtr<unsigned char>())) {}

// m_p itself stays, so the object can take a new secret afterwards. After a move m_p is null, and
// no method may be called until the object is assigned again.
void ProfileSecret::Wipe() {
  m_p->m_secret.m_crypt.reset();  // wipes the block before freeing it
}

void ProfileSecret::GetPlain(datavect<unsigned char>& out) const {
  // Cleared first, so an empty secret yields an empty out and not what the caller had in it.
  out.clear();
  if (!Empty()) m_p->m_secret.GetPlainFromCrypt(out);
}

}  // namespace TskProfile
