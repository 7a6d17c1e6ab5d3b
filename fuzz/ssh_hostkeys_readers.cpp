// What the client session reads from a server's host-key announcement
// ("hostkeys-00@openssh.com") and from the reply to its prove request:
// SSH strings up to the first that does not fit, each within the input, the
// strings written again are the input's prefix; every announced blob either
// becomes a host key or is refused with an exception, and no signature of
// the reply verifies against a key of the test's own over the signed data.
// Input: the first byte selects the announcement (even) or the reply (odd).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/WException.h"
#include "crypto/HostKeyToken.h"
#include "crypto/Xe.h"
#include "fuzz/FuzzCheck.h"
#include "ssh/client/SshHostKeySync.h"

namespace {

// An Ed25519 public-key blob (ssh-ed25519, 32 key bytes).
datavect<unsigned char> OwnKey() {
  datavect<unsigned char> b;
  SshClient::AppendSshString(b, u"ssh-ed25519");
  unsigned char key[32];
  for (unsigned i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  SshClient::AppendSshBytes(b, SeqPtr<unsigned char>(key, 32));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool reply = data[0] & 1;
  const SeqPtr<unsigned char> input(data + 1, size - 1);
  const auto strings = SshClient::ReadSshStrings(input);
  datavect<unsigned char> again;
  for (const auto& s : strings) SshClient::AppendSshBytes(again, SshClient::Bytes(s));
  KRO_FUZZ_CHECK(again.size() <= input.size());
  KRO_FUZZ_CHECK(again.empty() || std::memcmp(again.data(), input.data(), again.size()) == 0);
  // Whatever follows the last string is too short to be one.
  if (again.size() < input.size()) {
    const uint64_t left = input.size() - again.size();
    const unsigned char* p = input.data() + again.size();
    KRO_FUZZ_CHECK(left < 4 || ((uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3]) > left - 4);
  }
  if (!reply) {
    for (const auto& blob : strings) {
      try {
        uint64_t info = 0;
        SshKeys::HostKey key(u"127.0.0.1", 22, SshClient::Bytes(blob), info);
        (void)key.GetInfoString(2);
      } catch (const WException&) {
        // Not a key: counted as not decoded.
      }
    }
    return 0;
  }
  const datavect<unsigned char> own = OwnKey();
  const datavect<unsigned char> sessionId(reinterpret_cast<const unsigned char*>("session"), 7);
  const datavect<unsigned char> signedData = SshClient::HostKeyProveData(SshClient::Bytes(sessionId), SshClient::Bytes(own));
  try {
    uint64_t info = 0;
    RefPtr<Xe::PkPub> pub = Xe::Instance()->CreatePkPub(SshClient::Bytes(own), info);
    for (const auto& sig : strings) {
      bool verified = false;
      try {
        verified = pub->Verify(u"ssh-ed25519", SshClient::Bytes(signedData), SshClient::Bytes(sig));
      } catch (const WException&) {
      }
      KRO_FUZZ_CHECK(!verified);
    }
  } catch (const WException&) {
    // The module refused the test's own key: nothing to verify against.
  }
  return 0;
}
