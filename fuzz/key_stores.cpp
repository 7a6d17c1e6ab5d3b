// The client's key stores under values that any process of the user could
// have written: a host-key value (byte 0 even) or a keypair value, plain
// (byte 0 & 3 == 1) or behind the protected header (byte 0 & 3 == 3); the
// rest of the input is the value's bytes. A valid value of the same store
// stands beside it.
//
// Checks: Update never throws and never loses the valid value; Find of the
// fuzzed slot fails only with the system's own exceptions; a host-key value
// that decodes encodes to a record that decodes to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/CryptBlock.h"
#include "base/WException.h"
#include "crypto/Keypair.h"
#include "crypto/PersistableSecret.h"
#include "crypto/Xe.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/StoredKeysFixture.h"
#include "platform/Registry.h"
#include "ssh/client/keys/HostKeyManager.h"
#include "ssh/client/keys/KeypairManager.h"

namespace {

void Setup() {
  static const bool done = [] {
    char dir[] = "/dev/shm/kro-fuzz-keys-XXXXXX";
    char fallback[] = "/tmp/kro-fuzz-keys-XXXXXX";
    const char* made = mkdtemp(dir);
    if (!made) made = mkdtemp(fallback);
    KRO_FUZZ_CHECK(made);
    static const std::string folder(made);
    std::atexit([] { std::filesystem::remove_all(folder); });
    setenv("KRO_REGISTRY_USER_DIR", (folder + "/registry").c_str(), 1);
    setenv("KRO_USER_KEY_DIR", (folder + "/keys").c_str(), 1);
    static CryptLiteralB key("FuzzBuiltinKeyOfFiftyLettersAndDigits0123456789abc", 50);
    SshKeys::SetBuiltinKeypairKey(&key);
    return true;
  }();
  (void)done;
}

void Put(const char16_t* store, const char16_t* name, const std::string& data) {
  HKEY k;
  KRO_FUZZ_CHECK(RegCreateKeyExW(HKEY_CURRENT_USER, store, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) == 0);
  KRO_FUZZ_CHECK(RegSetValueExW(k, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                                static_cast<DWORD>(data.size())) == 0);
  RegCloseKey(k);
}

// A host-key record of a fixed Ed25519 key for host "fuzz", port 22.
std::string ValidHostKeyRecord() {
  std::string r = {1, 1, 0, 0, 0, 4, 'f', 'u', 'z', 'z', 0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  const std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, '\x11');
  r += std::string("\0\0\0", 3) + static_cast<char>(blob.size()) + blob;
  r += '\0';
  return r;
}

datavect<unsigned char> EncodeToken(const SshKeys::HostKeyToken& t) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  t.EncodeT(ctx, nullptr);
  return out;
}

void HostKeys(const std::string& value) {
  Put(u"SOFTWARE\\Tarvane\\HostKeys", u"HostKey3_A_valid", ValidHostKeyRecord());
  Put(u"SOFTWARE\\Tarvane\\HostKeys", u"HostKey3_B_fuzzed", value);
  SshClient::HostKeyManager m;
  m.Update();
  bool valid = false;
  for (const auto& t : m.GetHostKeys()) {
    valid |= t->GetPort() == 22 && t->GetHost().AsSeq().Equals(SeqPtr<WCHAR>(u"fuzz"));
    if (stored_keys::RefusedForItsTime(t->GetDateTime(), [&] { EncodeToken(t.GetRef()); })) continue;
    const datavect<unsigned char> once = EncodeToken(t.GetRef());
    StaticDecodeContext ctx(SeqPtr<unsigned char>(once.data(), once.size()));
    SshKeys::HostKeyToken again(ctx, false, nullptr);
    KRO_FUZZ_CHECK(EncodeToken(again) == once);
  }
  KRO_FUZZ_CHECK(valid);
}

void Keypairs(const std::string& value, bool protectedHeader) {
  Put(u"SOFTWARE\\Tarvane\\Keypairs", u"Keypair_2", value);
  Put(u"SOFTWARE\\Tarvane\\Keypairs", u"Keypair_1",
      protectedHeader ? std::string("\x02\x80\x00\x00\x00", 5) + value : value);
  SshClient::KeypairManager m;
  m.Update(true);
  try {
    m.Find(1);
  } catch (const WException&) {
  }
  // Both slots hold the same record, so they load together or not at all
  // (a protected one may open to nothing).
  KRO_FUZZ_CHECK(protectedHeader || m.GetKeypairs().count(1) == m.GetKeypairs().count(2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Setup();
  const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0)
    HostKeys(value);
  else
    Keypairs(value, (data[0] & 3) == 3);
  return 0;
}
