/*
 * Seals a secret into a self-describing blob and opens it again, with AES-GCM under a key kept in
 * a file. Both directions check their arguments, settle the scope, load that scope's key through
 * LoadKey and take the result block from LocalAlloc. Sealing takes the scope from the flags, while
 * opening takes it from the blob's header. That header is stored in the clear but authenticated,
 * so PutHeader must build the same ten bytes on both sides. The output blob is filled in only on
 * success.
 */
#include "platform/DataProtection.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/misc.h>

#include "platform/LastError.h"
#include "platform/LocalMem.h"
#include "platform/WinError.h"

namespace {

constexpr unsigned kHeader = 10;  // magic 4, version 1, scope 1, uid 4
constexpr unsigned kNonce = 12;
constexpr unsigned kTag = 16;
constexpr unsigned kKey = 32;

struct Key {
  unsigned char bytes[kKey];
  // Runs on every way out of the caller, so key bytes do not stay on the stack after a failed load
  // either.
  ~Key() { CryptoPP::SecureWipeBuffer(bytes, kKey); }
};

// The false result also converts to FALSE, so the helpers and the BOOL functions can both return
// it directly.
bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

std::string KeyFolder(bool machine) {
  const char* env = std::getenv(machine ? "KRO_MACHINE_KEY_DIR" : "KRO_USER_KEY_DIR");
  if (env && *env) return env;
  if (machine) return "/var/lib/kroserver64";
  const struct passwd* pw = getpwuid(geteuid());
  if (!pw || !pw->pw_dir || !*pw->pw_dir) return {};
  return std::string(pw->pw_dir) + "/.kroserver64";
}

// Opens (or makes) the key file of the scope and reads the key; checks
// owner and modes of the folder and the file.
bool LoadKey(bool machine, Key& key) {
  const uid_t owner = machine ? 0 : geteuid();
  // The machine key belongs to uid 0, so other users are turned away before any folder is made.
  if (machine && geteuid() != 0) return Fail(ERROR_ACCESS_DENIED);
  const std::string folder = KeyFolder(machine);
  if (folder.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ERROR_ACCESS_DENIED);
  struct stat st;
  // lstat does not follow a link, so a linked folder fails S_ISDIR. The mask refuses group or
  // other access: 0750 & 077 leaves 050.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner || (st.st_mode & 077) != 0)
    return Fail(ERROR_ACCESS_DENIED);
  const std::string path = folder + (machine ? "/machine.key" : "/user.key");
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // First use: a fresh key, written under a temporary name and linked in
    // place, so that two processes never see half a key.
    unsigned char fresh[kKey];
    if (getrandom(fresh, kKey, 0) != static_cast<ssize_t>(kKey)) return Fail(ERROR_INVALID_DATA);
    const std::string tmp = path + ".new." + std::to_string(getpid());
    int w = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The key is flushed before it is linked, so the final name is not given to a file whose
    // contents are still unwritten.
    bool ok = w >= 0 && write(w, fresh, kKey) == static_cast<ssize_t>(kKey) && fsync(w) == 0;
    if (w >= 0) close(w);
    CryptoPP::SecureWipeBuffer(fresh, kKey);
    // link fails when another process won the race: its key is used then.
    if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
    unlink(tmp.c_str());
    if (!ok) return Fail(ERROR_ACCESS_DENIED);
    // Opened by its final name, not the temporary one, so the winner and the loser of a race read
    // the same key.
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return Fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
  // The checks use the open descriptor, so the file examined is the very file read, even if the
  // name is replaced meanwhile.
  const bool good = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner && (st.st_mode & 0777) == 0600 &&
                    st.st_size == kKey && read(fd, key.bytes, kKey) == static_cast<ssize_t>(kKey);
  close(fd);
  return good ? true : Fail(ERROR_ACCESS_DENIED);
}

void PutHeader(unsigned char* h, bool machine, uint32_t uid) {
  std::memcpy(h, "KRDP", 4);
  h[4] = 1;
  h[5] = machine ? 2 : 1;
  // Highest byte first: uid 1000 (0x3E8) is stored as 00 00 03 E8.
  for (int k = 0; k < 4; ++k) h[6 + k] = static_cast<unsigned char>(uid >> (24 - 8 * k));
}

bool CheckArgs(DATA_BLOB* in, void* entropy, void* reserved, void* prompt, DATA_BLOB* out) {
  // A null pbData is accepted when cbData is 0, so an empty secret can be sealed.
  if (!in || !out || (in->cbData && !in->pbData) || entropy || reserved || prompt)
    return Fail(ERROR_INVALID_PARAMETER);
  return true;
}

}  // namespace

BOOL CryptProtectData(DATA_BLOB* in, const WCHAR* description, DATA_BLOB* entropy, void* reserved, void* prompt,
                      DWORD flags, DATA_BLOB* out) {
  if (description || !CheckArgs(in, entropy, reserved, prompt, out)) return FALSE;
  const bool machine = (flags & CRYPTPROTECT_LOCAL_MACHINE) != 0;
  Key key;
  if (!LoadKey(machine, key)) return FALSE;
  // Added in 64 bits so that a huge input cannot wrap. The overhead is 10 + 12 + 16 = 38 bytes, so
  // 100 bytes seal to 138.
  const uint64_t total = uint64_t{kHeader} + kNonce + in->cbData + kTag;
  if (total > 0xFFFFFFFFu) return Fail(ERROR_INVALID_PARAMETER);
  auto* blob = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, total));
  if (!blob) return FALSE;
  PutHeader(blob, machine, machine ? 0 : geteuid());
  // GCM must not use a nonce twice under one key, so each call draws a new one and stores it in
  // the blob for opening.
  if (getrandom(blob + kHeader, kNonce, 0) != static_cast<ssize_t>(kNonce)) {
    LocalFree(blob);
    return Fail(ERROR_INVALID_DATA);
  }
  CryptoPP::GCM<CryptoPP::AES>::Encryption enc;
  enc.SetKeyWithIV(key.bytes, kKey, blob + kHeader, kNonce);
  enc.EncryptAndAuthenticate(blob + kHeader + kNonce, blob + kHeader + kNonce + in->cbData, kTag, blob + kHeader, kNonce,
                             blob, kHeader, in->pbData, in->cbData);
  out->cbData = static_cast<DWORD>(total);
  out->pbData = blob;
  return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* in, WCHAR** description, DATA_BLOB* entropy, void* reserved, void* prompt,
                        DWORD flags, DATA_BLOB* out) {
  if (!CheckArgs(in, entropy, reserved, prompt, out)) return FALSE;
  if (description) *description = nullptr;
  // The shortest blob is 38 bytes, an empty secret. Anything less would make the subtraction for n
  // wrap and the header reads overrun.
  if (in->cbData < kHeader + kNonce + kTag) return Fail(ERROR_INVALID_DATA);
  const unsigned char* b = in->pbData;
  if (std::memcmp(b, "KRDP", 4) != 0 || b[4] != 1 || (b[5] != 1 && b[5] != 2)) return Fail(ERROR_INVALID_DATA);
  const bool machine = b[5] == 2;
  unsigned char expected[kHeader];
  // Rebuilt for the current user: a blob sealed by uid 1000 does not match the header of uid 1001
  // and fails before a key is loaded.
  PutHeader(expected, machine, machine ? 0 : geteuid());
  if (std::memcmp(b, expected, kHeader) != 0) return Fail(ERROR_INVALID_DATA);  // another user's secret
  Key key;
  if (!LoadKey(machine, key)) return FALSE;
  const DWORD n = in->cbData - kHeader - kNonce - kTag;
  auto* plain = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, n ? n : 1));
  if (!plain) return FALSE;
  CryptoPP::GCM<CryptoPP::AES>::Decryption dec;
  dec.SetKeyWithIV(key.bytes, kKey, b + kHeader, kNonce);
  if (!dec.DecryptAndVerify(plain, b + kHeader + kNonce + n, kTag, b + kHeader, kNonce, b, kHeader,
                            b + kHeader + kNonce, n)) {
    // Decryption may have written plaintext before the tag was found wrong, so it is wiped before
    // the block is released.
    CryptoPP::SecureWipeBuffer(plain, n ? n : 1);
    LocalFree(plain);
    return Fail(ERROR_INVALID_DATA);
  }
  out->cbData = n;
  out->pbData = plain;
  return TRUE;
}
