// Country files under arbitrary input: the input is written as the file,
// opened, and looked up at a spread of IPv4 and IPv6 addresses. Every
// failure is one of the reader's own errors; an answer is a country of the
// file; a family whose section failed keeps failing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "net/IpToCountry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/kro-fuzz-countries-" + std::to_string(getpid());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::u16string win = u"C:";
  for (char c : path) win.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  IpToCountry r;
  bool opened = true;
  try {
    r.Open(SeqPtr<WCHAR>(win.data(), win.size()));
  } catch (IpToCountry::Err&) {
    opened = false;
  }
  unlink(path.c_str());  // the open handle still reads it
  if (!opened) return 0;
  for (int family = 0; family < 2; ++family) {
    bool failed = false;
    for (unsigned i = 0; i < 64; ++i) {
      uint8_t a[16];
      for (unsigned j = 0; j < 16; ++j) a[j] = static_cast<uint8_t>(i * 4 + j * 37);
      try {
        const IpToCountry::Country* c = family == 0 ? r.LookupIpv4(a) : r.LookupIpv6(a);
        KRO_FUZZ_CHECK(!failed);
        if (c) KRO_FUZZ_CHECK(c->continent != nullptr);
      } catch (IpToCountry::Err&) {
        failed = true;
      }
    }
  }
  return 0;
}
