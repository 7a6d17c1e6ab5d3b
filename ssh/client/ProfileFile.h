// SshClient::ProfileFile: the interface of an SSH client profile file as
// the settings record refers to it (a source of proxy settings, host keys
// and client keypairs). The file layer implements it.
#pragma once

#include "base/RefCountable.h"
#include "framework/quanta/QtStr.h"

namespace SshClient {

class ProfileFile : public virtual RefCountable {
 public:
  // The file's path.
  virtual RefPtr<QtStr> GetPath() const = 0;
};

}  // namespace SshClient
