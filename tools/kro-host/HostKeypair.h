// Client keypairs for remote-SFTP mounts: `kro-host --new-keypair TYPE FILE`
// makes a key with the cryptography module and writes the text a mount's
// Ssh\AuthMethod\KeyBlob setting takes, and the launcher refuses a settings
// file that holds a secret while others may read it.
#pragma once

#include <string>

#include "tools/kro-host/HostSettings.h"

namespace kro_host {

// False with error for a TYPE that --new-keypair does not make.
bool CheckKeypairType(const std::string& type, std::string& error);

// TYPE ed25519, ecdsa (P-256) or rsa (3072 bits). Writes FILE (created,
// mode 0600, never over an existing file) with the base64 text of the
// stored keypair, its private key under the program's built-in keypair key
// (the setting KRO_BUILTIN_KEYPAIR_KEY, as the process reads it); returns
// the public key's authorized_keys line. False with error.
bool NewKeypair(const std::string& type, const std::string& file, std::string& authorizedKeysLine,
                std::string& error);

// The secrets a settings tree can hold: the values of Password, KeyBlob and
// ObfsKeyword settings at any depth. False with error when the tree holds
// one and the file it was read from may be read by its group or others;
// the file is looked at through fd, the descriptor it was read by, when
// one is given.
bool CheckSecretFileAccess(const std::string& file, const SettingNode& root, std::string& error, int fd = -1);

}  // namespace kro_host
