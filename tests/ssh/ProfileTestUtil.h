// Helpers of the profile codec's tests: a writer of the file's wire forms
// (big-endian integers, counted UTF-8 and UTF-16 texts), a folder for the
// user's sealing key, and decoding one block from bytes.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/WException.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "tests/crypto/XeTestText.h"

namespace profiletest {

using Bytes = std::vector<unsigned char>;

struct Wire {
  Bytes b;
  Wire& u8(unsigned v) {
    b.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  Wire& flag(bool v) { return u8(v ? 1 : 0); }
  Wire& u16(unsigned v) { return u8(v >> 8).u8(v); }
  Wire& u32(uint32_t v) { return u8(v >> 24).u8(v >> 16).u8(v >> 8).u8(v); }
  Wire& raw(const Bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  Wire& utf8(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    return raw(Bytes(s.begin(), s.end()));
  }
  Wire& utf16(const std::u16string& s) {
    u32(static_cast<uint32_t>(2 * s.size()));
    for (char16_t c : s) u8(c & 0xFF).u8(c >> 8);
    return *this;
  }
  Wire& str(const Bytes& x) { return u32(static_cast<uint32_t>(x.size())).raw(x); }
};

// The user's sealing key in a folder of its own for the test's lifetime.
struct KeyDir {
  KeyDir() {
    char t[] = "/tmp/profiletest.XXXXXX";
    path = mkdtemp(t);
    setenv("KRO_USER_KEY_DIR", (path + "/keys").c_str(), 1);
  }
  ~KeyDir() {
    unsetenv("KRO_USER_KEY_DIR");
    std::filesystem::remove_all(path);
  }
  std::string path;
};

inline std::string W(const basic_ncstring<WCHAR>& s) { return Narrow(s); }

// The description of what fn throws, "" when it throws nothing.
template <class Fn>
std::string ErrorOf(Fn fn) {
  try {
    fn();
  } catch (const WException& e) {
    return Narrow(e.GetDescription());
  }
  return "";
}

}  // namespace profiletest
