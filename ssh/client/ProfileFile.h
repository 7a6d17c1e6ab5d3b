// SshClient::ProfileFile: the interface of an SSH client profile file as
// the settings record refers to it (a source of proxy settings, host keys
// and client keypairs). The file layer implements it.
//
// SshClient::Profile: the profile handler a connection's owner hands to its
// connection thread; it opens profile files by path (the profile of an SSH
// jump proxy).
#pragma once

#include <map>
#include <vector>

#include "base/RefCountable.h"
#include "crypto/HostKeyToken.h"
#include "crypto/Keypair.h"
#include "framework/quanta/QtStr.h"
#include "ssh/client/SshClientSettings.h"

namespace SshClient {

class ProxySettings;

class ProfileFile : public virtual RefCountable {
 public:
  // The file's path.
  virtual RefPtr<QtStr> GetPath() const = 0;
  // Loads the profile's settings into `settings`, in place; what it cannot
  // use goes to `callback` (a message each).
  virtual void LoadSettings(Settings& settings, const Settings::MessageCallback& callback) = 0;
  // The profile's proxy settings, or null when it has none.
  virtual RefPtr<ProxySettings> GetProxySettings() = 0;
  // The host keys the profile holds, for every server. Failures throw.
  virtual std::vector<RefPtr<SshKeys::HostKey>> GetHostKeys() = 0;
  // Saves a host key; true when the profile changed.
  virtual bool SaveHostKey(const SshKeys::HostKey& key) = 0;
  // Removes the key the token names when the profile holds it as saved
  // automatically; true when one was removed.
  virtual bool RemoveAutoSavedHostKey(const SshKeys::HostKeyToken& token) = 0;
  // The profile's client keypairs by slot, also those this build cannot
  // use. Failures throw.
  virtual std::map<uint32_t, RefPtr<SshKeys::KeypairToken>> GetKeypairs() = 0;
};

class Profile : public virtual RefCountable {
 public:
  // Opens the profile file at `path`; throws SystemError or WException.
  virtual RefPtr<ProfileFile> Open(const RefPtr<QtStr>& path) = 0;
};

}  // namespace SshClient
