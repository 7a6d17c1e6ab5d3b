#include "platform/Environment.h"

#include "platform/LastError.h"
#include "platform/ModuleText.h"

#include <cstdlib>
#include <string>

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  const std::string key = name ? plat::Utf16ToUtf8(name) : std::string();
  const char* raw = key.empty() || key.find('=') != std::string::npos ? nullptr : getenv(key.c_str());
  if (!raw) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const std::u16string value = plat::Utf8ToUtf16(raw);
  if (!buffer || value.size() >= size) return static_cast<DWORD>(value.size() + 1);
  value.copy(buffer, value.size());
  buffer[value.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(value.size());
}
