// The user's client keypairs, kept in the current user's registry: one
// REG_BINARY value per numbered slot under
// "HKEY_CURRENT_USER\SOFTWARE\Tarvane\Keypairs", named "Keypair_" and the
// slot number in decimal. A value is a keypair record, or the same record
// protected for the user who stored it (byte 2, a big-endian word with its
// top bit set, then a persistable secret sealed with the platform's data
// protection); a protected value opens only for that user.
//
// The manager finds one slot on request, and loads all slots into a map
// that it reads again only when the store's change notification fired (or
// when asked to). This process never writes the store. A manager belongs to
// the thread that made it and has no lock.
#pragma once

#include <cstdint>
#include <map>

#include "base/PemlibReg.h"
#include "base/PemlibSync.h"
#include "base/RefCountable.h"
#include "crypto/Keypair.h"

namespace SshClient {

class KeypairManager : public virtual RefCountable {
 public:
  // Opens or creates the store key; a registry failure throws
  // Pemlib::RegException.
  KeypairManager();
  ~KeypairManager() override;
  KeypairManager(const KeypairManager&) = delete;
  KeypairManager& operator=(const KeypairManager&) = delete;

  // Reads and decodes one slot; the map is not touched. A missing slot, or
  // a protected one that cannot be opened in this account, throws
  // StrInvalidArgument; a protected value cut short throws DecodeErr; other
  // registry and decoding failures propagate.
  RefPtr<SshKeys::KeypairToken> Find(uint32_t slot);

  // Reads the store into the map when it is not loaded yet, changed since,
  // or force is set; true when the map's content changed. Slots that cannot
  // be found are left out.
  bool Update(bool force);

  const std::map<uint32_t, RefPtr<SshKeys::KeypairToken>>& GetKeypairs() const { return m_keypairs; }

 private:
  bool m_loaded = false;
  bool m_notificationArmed = false;
  Pemlib::CEventCreate<1> m_changeEvent;
  Pemlib::CRegCreate<1> m_storeKey;
  std::map<uint32_t, RefPtr<SshKeys::KeypairToken>> m_keypairs;
};

}  // namespace SshClient
