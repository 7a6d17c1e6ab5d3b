// What the stored-key-material target and its seed writer share: the input
// layout, the built-in keypair key, the owner's static key, and key folders
// of their own for the sealed forms, holding fixed keys so that sealed
// seeds open in every run.
//
// Input: byte 0 picks the kind, the rest is its data:
//   0  a host-key record, read as a host-key token
//   1  a fingerprint record, read as a host-key token
//   2  a keypair record, read as a keypair token
//   3  a keypair record built from parts by our own encoder: a flags byte
//      (bit 0 passphrase-protected), then comment, public blob and private
//      key as the module stores it, each a 2-byte big-endian length and its
//      bytes; the private key is encrypted under the built-in key (or the
//      fixed passphrase) before the record is read back
//   4  a stored secret: a byte picking the form (static key, user seal,
//      machine seal) and the owner's static key (32 bytes, which adds the
//      older protected form, or 13), then the stored secret as a string
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/CryptBlock.h"
#include "base/SeqPtr.h"
#include "crypto/Keypair.h"
#include "crypto/PersistableSecret.h"
#include "framework/EncodeContext.h"
#include "base/WException.h"
#include "fuzz/FuzzCheck.h"

namespace stored_keys {

using Bytes = std::vector<unsigned char>;

// A stored record as our own encoder writes it.
template <class T>
Bytes Encoded(const T& t) {
  datavect<unsigned char> out;
  {
    BvectEncodeContext ctx(&out);
    t.EncodeT(ctx, nullptr);
  }
  return Bytes(out.p_, out.p_ + out.s_);
}

enum Kind : uint8_t { HostKeyRecord = 0, FingerprintRecord = 1, KeypairRecord = 2, KeypairParts = 3, Secret = 4 };
constexpr int kKinds = 5;

// The forms a stored secret is read in (byte 1 of a Secret input, modulo 3).
constexpr PersistableSecret::EncType kSecretForms[] = {PersistableSecret::StaticKey, PersistableSecret::CryptProtData,
                                                      PersistableSecret::CryptProtDataLocalMachine};

inline CryptLiteralB& BuiltinKey() {
  static CryptLiteralB key("FuzzBuiltinKeypairKeyOfFiftyLettersAndDigits012345", 50);
  return key;
}

inline CryptLiteralB& Passphrase() {
  static CryptLiteralB pass("correct horse", 13);
  return pass;
}

// The owner's static key: 32 bytes (the older protected form is tried as
// the fallback) or 13.
inline SeqPtr<unsigned char> StaticKey(bool full) {
  static const unsigned char key[32] = {0x5a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                        0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56,
                                        0x67, 0x78, 0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0};
  return SeqPtr<unsigned char>(key, full ? 32 : 13);
}

// Key folders under /tmp with fixed keys, named in the environment the
// sealing layer reads; made once per process and removed at its exit.
inline void UseFixedSealKeys() {
  static const bool done = [] {
    static std::string dir;
    char t[] = "/tmp/kro-fuzz-keys.XXXXXX";
    if (!mkdtemp(t)) std::abort();
    dir = t;
    for (const char* scope : {"user", "machine"}) {
      const std::string folder = dir + "/" + scope;
      const std::string file = folder + "/" + scope + ".key";
      if (mkdir(folder.c_str(), 0700) != 0) std::abort();
      unsigned char key[32];
      for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(scope[0] + 7 * i);
      FILE* f = std::fopen(file.c_str(), "wb");
      if (!f || std::fwrite(key, 1, 32, f) != 32 || std::fclose(f) != 0 || chmod(file.c_str(), 0600) != 0)
        std::abort();
    }
    setenv("KRO_USER_KEY_DIR", (dir + "/user").c_str(), 1);
    setenv("KRO_MACHINE_KEY_DIR", (dir + "/machine").c_str(), 1);
    std::atexit([] {
      for (const char* scope : {"user", "machine"}) {
        unlink((dir + "/" + scope + "/" + scope + ".key").c_str());
        rmdir((dir + "/" + scope).c_str());
      }
      rmdir(dir.c_str());
    });
    SshKeys::SetBuiltinKeypairKey(&BuiltinKey());
    return true;
  }();
  (void)done;
}

// A record may hold a time before year 1 (a negative count), which is read
// as it stands but refused when written (the ensure check "value >= 0"):
// such a record must fail exactly that way and no other.
template <class Write>
bool RefusedForItsTime(int64_t time, Write&& write) {
  if (time >= 0) return false;
  try {
    write();
  } catch (const EnsureFailed& e) {
    const SeqPtr<WCHAR> d = e.GetDescription();
    const char16_t want[] = u"value >= 0";
    bool found = false;
    for (uint64_t i = 0; !found && i + 10 <= d.size(); ++i)
      found = std::char_traits<char16_t>::compare(d.data() + i, want, 10) == 0;
    KRO_FUZZ_CHECK(found);
    return true;
  }
  KRO_FUZZ_CHECK(!"a negative time was written");
  return true;
}

}  // namespace stored_keys
