/*
 * Takes a key from an environment variable if its form fits, and removes the variable in either
 * case.
 */
#include "ssh/client/KeySetting.h"

#include <cstring>

#include "base/TextConv.h"
#include "base/basic_ncstring.h"
#include "platform/Environment.h"

void ReadKeySetting(const char16_t* name, unsigned char* key, uint64_t n, bool (*accept)(unsigned char)) {
  // The size counts the terminator, so 1 is an empty value and 0 a failure; the second call
  // returns the length without it.
  const DWORD need = GetEnvironmentVariableW(name, nullptr, 0);
  if (need > 1) {
    basic_ncstring<WCHAR> value;
    value.resize(need - 1);
    basic_ncstring<char> utf8;
    if (GetEnvironmentVariableW(name, value.buffer(), need) == need - 1 && Utf16ToUtf8(value.AsSeq(), utf8) &&
        utf8.size() == n) {
      bool ok = true;
      for (uint64_t i = 0; i < n; ++i) ok = ok && accept(static_cast<unsigned char>(utf8[i]));
      if (ok) std::memcpy(key, utf8.data(), n);
    }
    // The strings wipe their buffers when they go.
  }
  SetEnvironmentVariableW(name, nullptr);
}
