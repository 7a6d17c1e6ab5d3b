// Two small texts that come from outside: the zone mark of a downloaded
// profile file and the socket file of a Cygwin agent. Input: the first
// byte picks the reader (even: zone mark, odd: socket file), the rest is
// the text. A zone answer is 3 or more and comes from a line that names
// "ZoneId"; a socket file either parses to a port and a 16-byte secret, or
// ends with class Strell, code Unexpected.
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/StrellComponent.h"
#include "fuzz/FuzzCheck.h"
#include "ssh/client/agent/AuthAgentWire.h"
#include "ssh/client/profile/TskConfigFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const SeqPtr<unsigned char> text(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    uint32_t zone = 0;
    if (TskConfigFile::FindRestrictingZone(text, zone)) {
      KRO_FUZZ_CHECK(zone >= 3);
      std::string lower;
      for (uint64_t i = 0; i < text.size(); ++i) {
        char c = static_cast<char>(text[i]);
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      }
      KRO_FUZZ_CHECK(lower.find("zoneid") != std::string::npos);
    }
    return 0;
  }
  try {
    SshClient::AuthAgent::AuthSockFile f;
    SshClient::AuthAgent::ParseAuthSockText(text, f);
    KRO_FUZZ_CHECK(f.secret.size() == 16);
    KRO_FUZZ_CHECK(text.size() < SshClient::AuthAgent::kMaxAuthSockFile);
  } catch (const StrellComponent::Exit& e) {
    KRO_FUZZ_CHECK(e.m_errCls == ErrCls::Strell && e.m_code == 0);
  }
  return 0;
}
