// SshClient::ProfileFile: the interface of an SSH client profile file as
// the settings record refers to it (a source of proxy settings, host keys
// and client keypairs). The file layer implements it.
#pragma once

#include <vector>

#include "base/RefCountable.h"
#include "crypto/HostKeyToken.h"
#include "framework/quanta/QtStr.h"

namespace SshClient {

class ProfileFile : public virtual RefCountable {
 public:
  // The file's path.
  virtual RefPtr<QtStr> GetPath() const = 0;
  // The host keys the profile holds, for every server. Failures throw.
  virtual std::vector<RefPtr<SshKeys::HostKey>> GetHostKeys() = 0;
  // Adds a host key; false when the profile already held it.
  virtual bool AddHostKey(const SshKeys::HostKey& key) = 0;
  // Erases the key the token names; false when the profile did not hold it.
  virtual bool EraseHostKey(const SshKeys::HostKeyToken& token) = 0;
};

}  // namespace SshClient
