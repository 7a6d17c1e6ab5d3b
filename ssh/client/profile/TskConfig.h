// A client profile file in memory, and its container format: the version
// string, the table of section sizes and the section bodies (encryption
// type, profile, last-used SFTP store, proxy settings, keypairs, host keys,
// console settings).
//
// Every layout since the oldest is read: files before 6.10 are one profile
// body, files from 6.10 have a section table (from 9.00 with a count, so
// that sections a newer writer adds are skipped). The writer always writes
// version 9.17 with seven sections. The file's secrets use the kind that its
// encryption type names: sealed for the user (0) or the machine (1), or
// under the program's built-in keys (2, obfuscation only). A file keeps its
// type when it is written again.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/RefCountable.h"
#include "base/ncvector.h"
#include "crypto/HostKeyToken.h"
#include "crypto/Keypair.h"
#include "crypto/PersistableSecret.h"
#include "ssh/client/ProxySettings.h"
#include "ssh/client/profile/TskProfile.h"

class TskConfig {
 public:
  enum EEncryptionType : unsigned char { CryptProtectUser = 0, CryptProtectMachine = 1, BuiltinKey = 2 };

  // Asked while a file with the zone mark of the Internet or Restricted
  // sites zone is opened: 0 do not load, 1 load restricted, 3 remove the
  // mark and load fully, anything else load fully.
  class LoadQuery {
   public:
    virtual uint32_t Ask() = 0;

   protected:
    ~LoadQuery() = default;
  };

  struct HostKeyOp {
    uint32_t m_op = 0;
    RefPtr<SshKeys::HostKeyToken> m_key;
  };
  struct KeypairOp {
    uint32_t m_op = 0;
    uint32_t m_slot = 0;
    RefPtr<SshKeys::KeypairToken> m_keypair;
  };

  RefPtr<TskProfile::Profile> profile;
  RefPtr<TskProfile::LastSftpStore> lastSftpStore;
  RefPtr<TskProfile::LastSftpStore> lastSftpStoreToWrite;
  ncvector<TskProfile::LastSftpWorkDir> lastSftpWorkDirUpdates;
  ncvector<TskProfile::LastSftpXferMode> lastSftpXferModeUpdates;
  bool useGlobalProxySettings = true;
  RefPtr<SshClient::ProxySettings> proxySettings;
  ncvector<KeypairOp> keypairOps;
  std::map<uint32_t, RefPtr<SshKeys::KeypairToken>> keypairs;
  ncvector<HostKeyOp> hostKeyOps;
  std::vector<RefPtr<SshKeys::HostKeyToken>> hostKeys;
  bool m_askForEncryptionType = true;
  unsigned char m_nEncryptionType = CryptProtectUser;
  uint64_t secretsExported = 0;
  uint64_t secretsNotImported = 0;
  RefPtr<TskProfile::ConsoleSettings> consoleSettings;

  // Reads one file. Throws DecodeErr (with its frames) for anything that is
  // not a readable file; the configuration is then as it was, apart from
  // the encryption-type members already read. notImported counts the
  // secrets that did not open here (files from 6.10 on).
  static void Decode(TskConfig& cfg, DecodeContext& ctx, uint64_t& notImported, basic_ncstring<WCHAR>& version);
  // Writes the configuration as a version 9.17 file. Throws EncodeErr, also
  // for a secret that cannot be sealed.
  static void Encode(TskConfig& cfg, EncodeContext& ctx, uint64_t& exported);
  // The version text after "Pontivare ".
  static basic_ncstring<WCHAR> DecodeVersion(DecodeContext& ctx, const CallStack* frame);
  // Queues a host-key addition for the file layer: code 1 adds and replaces
  // any stored entry (operation 1), others add but keep a stored entry for
  // an automatically saved key (operation 0).
  static void AddHostKeyOp(TskConfig& cfg, const SshKeys::HostKey& key, uint32_t code);
  // Queues the removal of a host key that the file saved automatically.
  static void AddRemoveAutoSavedOp(TskConfig& cfg, const SshKeys::HostKeyToken& key);
  // Applies the pending operations of d that flags select (TskConfigFile's
  // MergeFlags) to the freshly read fresh; counters (six, in the order of
  // TskConfigFile::MergeCounters) are added to when given.
  static void MergeConfig(TskConfig& fresh, const TskConfig& d, uint32_t flags, uint64_t* counters);
};

// The secret kind of an encryption type: 0 user-sealed (3), 1
// machine-sealed (4), 2 built-in key (1). Other values fail an ensure
// check: the reader refuses them before they get here.
PersistableSecret::EncType ToPersistableSecretEncType(unsigned char type);
