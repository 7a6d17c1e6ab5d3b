// SshClientProfileFile: one client profile file on disk as the connection
// settings use it (its settings, proxy settings, host keys and keypairs),
// and SshClientProfiles, the profile handler that opens such files by
// path. The object holds no content and no open handle: every call reads
// (and the two host-key calls rewrite) the file as it is at that moment.
//
// The host keys of a file that carries the zone mark of the Internet or
// Restricted-sites zone vouch for no server: asking for them fails with a
// warning, which the host-key checks report before going on without them.
#pragma once

#include "base/basic_ncstring.h"
#include "ssh/client/ProfileFile.h"

class SshClientProfileFile : public SshClient::ProfileFile {
 public:
  explicit SshClientProfileFile(SeqPtr<WCHAR> path);

  RefPtr<QtStr> GetPath() const override;
  void LoadSettings(SshClient::Settings& settings, const SshClient::Settings::MessageCallback& callback) override;
  RefPtr<SshClient::ProxySettings> GetProxySettings() override;
  std::vector<RefPtr<SshKeys::HostKey>> GetHostKeys() override;
  // Adds the key (an automatically saved key already held stays as it is);
  // true when the file changed.
  bool SaveHostKey(const SshKeys::HostKey& key) override;
  // Removes the key when the file saved it automatically; true when one was
  // removed.
  bool RemoveAutoSavedHostKey(const SshKeys::HostKeyToken& token) override;
  std::map<uint32_t, RefPtr<SshKeys::KeypairToken>> GetKeypairs() override;

 private:
  RefPtr<QtStr> m_path;
};

class SshClientProfiles : public SshClient::Profile {
 public:
  RefPtr<SshClient::ProfileFile> Open(const RefPtr<QtStr>& path) override;
};
