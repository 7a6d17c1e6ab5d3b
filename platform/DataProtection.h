// CryptProtectData and CryptUnprotectData: secrets stored so that only the
// same Unix user (or, with CRYPTPROTECT_LOCAL_MACHINE, only root on this
// machine) can read them back.
//
// This is a stand-in, and an honest one: the data is sealed with
// AES-256-GCM under a key file, not under anything derived from the user's
// login password. Whoever can read the key file (the user, and root) can
// open the secret.
//   user scope:    $KRO_USER_KEY_DIR/user.key, by default
//                  <home of the effective user>/.kroserver64/user.key
//   machine scope: $KRO_MACHINE_KEY_DIR/machine.key, by default
//                  /var/lib/kroserver64/machine.key (root only)
// A key file is made on first use (32 random bytes). It must be a regular
// file owned by the effective user (root for the machine key) with mode
// 0600, in a folder of that owner with mode 0700 (made so when missing);
// anything else is refused (ERROR_ACCESS_DENIED), and so is a link.
//
// Sealed form: "KRDP", version 1, scope (1 user, 2 machine), the owner's
// uid (4 bytes, big-endian), a 12-byte nonce, the ciphertext, a 16-byte
// tag; the first 10 bytes are authenticated with it. A blob of another user
// or scope, or one that was changed, fails with ERROR_INVALID_DATA.
#pragma once

#include "platform/WinTypes.h"

#define CRYPTPROTECT_UI_FORBIDDEN 0x1
#define CRYPTPROTECT_LOCAL_MACHINE 0x4

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};

// description, entropy, reserved and prompt must be null (they are not
// supported). The output is a LocalAlloc block: free it with LocalFree.
BOOL CryptProtectData(DATA_BLOB* in, const WCHAR* description, DATA_BLOB* entropy, void* reserved, void* prompt,
                      DWORD flags, DATA_BLOB* out);
BOOL CryptUnprotectData(DATA_BLOB* in, WCHAR** description, DATA_BLOB* entropy, void* reserved, void* prompt,
                        DWORD flags, DATA_BLOB* out);
