// The host keys that the user or the client itself accepted, kept in the
// current user's registry: one REG_BINARY value per key under
// "HKEY_CURRENT_USER\SOFTWARE\Tarvane\HostKeys", named
//   "HostKey3_" + host part + "_" + port part + "_" + key part
// (host part: NameToSha256Base32 of the host name, so letter case does not
// matter; port part: the port in upper-case hexadecimal without leading
// zeros; key part: Sha256ToBase32 of the public-key blob), holding the
// host-key record.
//
// A manager is a view of the values whose names begin with its filter. It
// lists the store at its first Update and afterwards only when the store's
// change notification fired, so another process's change reaches it at its
// next Update. A value is input from any process of the user: one that
// cannot be read or decoded is skipped, never repaired.
//
// A manager belongs to the thread that made it and has no lock. Automatic
// saves and removals go through the registry's safe modification, which
// serialises them between processes.
#pragma once

#include <cstdint>
#include <vector>

#include "base/PemlibReg.h"
#include "base/PemlibSync.h"
#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "crypto/HostKeyToken.h"

namespace SshClient {

// The client's three registry stores: host keys, keypairs and the global
// proxy settings, as full paths beginning with the root key's name.
basic_ncstring<WCHAR> HostKeyStorePath();
basic_ncstring<WCHAR> KeypairStorePath();
basic_ncstring<WCHAR> ProxyStorePath();

// The value name of a host key: from the host part, port and blob, or from
// the key's own record.
basic_ncstring<WCHAR> HostKeyValueName(SeqPtr<WCHAR> hostPart, uint32_t port, SeqPtr<unsigned char> publicKey);
basic_ncstring<WCHAR> HostKeyValueName(const SshKeys::HostKey& key);

class HostKeyManager : public virtual RefCountable {
 public:
  // Filters: every host key, those of one host, those of one host and port.
  // Each opens or creates the store key; a registry failure throws
  // Pemlib::RegException.
  HostKeyManager();
  explicit HostKeyManager(SeqPtr<WCHAR> hostPart);
  HostKeyManager(SeqPtr<WCHAR> hostPart, uint32_t port);
  ~HostKeyManager() override;
  HostKeyManager(const HostKeyManager&) = delete;
  HostKeyManager& operator=(const HostKeyManager&) = delete;

  // Lists the store when it is not loaded yet or changed since the last
  // listing; true when the list's content changed (a new order counts).
  bool Update();

  // Stores the key. A user-saved key (origin 0) replaces a value of the
  // same name; an auto-saved one (origin 1) is only ever created, and a key
  // already stored makes it throw StrInvalidArgument "invalid host key
  // reference". Other registry failures propagate.
  void Insert(const SshKeys::HostKey& key);

  // Deletes the stored value of the token's key when the stored record was
  // saved automatically; a value that is missing or user-saved makes it
  // throw StrInvalidArgument "invalid host key reference".
  static void RemoveIfAutoSaved(const SshKeys::HostKeyToken& token);

  // The tokens of the last listing, in the registry's order.
  const std::vector<RefPtr<SshKeys::HostKeyToken>>& GetHostKeys() const { return m_hostKeys; }

 private:
  void Open();

  basic_ncstring<WCHAR> m_filter;
  bool m_loaded = false;
  bool m_notificationArmed = false;
  Pemlib::CEventCreate<1> m_changeEvent;
  Pemlib::CRegCreate<1> m_storeKey;
  std::vector<RefPtr<SshKeys::HostKeyToken>> m_hostKeys;
};

// The stored keys of one host and port, of one host, or of the host and
// port of a key's record: one copy of each verified key, in list order;
// keys that the cryptography module cannot load are left out.
std::vector<RefPtr<SshKeys::HostKey>> ListStoredHostKeys(SeqPtr<WCHAR> hostPart, uint32_t port);
std::vector<RefPtr<SshKeys::HostKey>> ListStoredHostKeys(SeqPtr<WCHAR> hostPart);
std::vector<RefPtr<SshKeys::HostKey>> ListStoredHostKeys(const SshKeys::HostKey& key);

}  // namespace SshClient
