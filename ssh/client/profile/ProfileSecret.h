// A secret of a client profile file (a password, the obfuscation keyword,
// a keypair entry): a persistable secret with the file's default kind
// (sealed for the current user) and its built-in key, held so that the
// profile's records can be moved and reset as plain values.
//
// The built-in keys. Files whose encryption type asks for a built-in key
// (type 2, and every file older than the encryption-type section) store
// their secrets under one of two 52-character keys of this program: the
// keyword key and the password key. That is obfuscation, not protection:
// anyone who has the program can read such secrets back. The keys are
// settings: the environment variables KRO_PROFILE_KEYWORD_KEY and
// KRO_PROFILE_PASSWORD_KEY (52 printable ASCII characters each, read once
// and removed from the environment, see KeySetting.h), or
// SetProfileBuiltinKeys; without them the values built into the program.
// Files written under other keys count their secrets as not imported.
#pragma once

#include <memory>

#include "base/SeqPtr.h"
#include "base/datavect.h"
#include "crypto/PersistableSecret.h"

namespace TskProfile {

SeqPtr<unsigned char> BuiltinKeywordKey();
SeqPtr<unsigned char> BuiltinPasswordKey();
// Both must be 52 bytes of printable ASCII.
void SetProfileBuiltinKeys(SeqPtr<unsigned char> keyword52, SeqPtr<unsigned char> password52);

class ProfileSecret {
 public:
  enum class Key { None, Keyword, Password };

  explicit ProfileSecret(Key key = Key::None);
  ProfileSecret(ProfileSecret&& x) noexcept = default;
  ProfileSecret& operator=(ProfileSecret&& x) noexcept = default;

  PersistableSecret& Get() { return *m_p; }
  bool Empty() const { return m_p->m_secret.Empty(); }
  // Zero-fills and drops the stored bytes.
  void Wipe();
  void SetPlain(SeqPtr<unsigned char> plain) { m_p->SetSecret(plain); }
  // The plain bytes into out (which the caller wipes).
  void GetPlain(datavect<unsigned char>& out) const;

 private:
  std::unique_ptr<PersistableSecret> m_p;
};

}  // namespace TskProfile
