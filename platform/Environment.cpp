/*
 * Reads and changes the process's environment through getenv, setenv and unsetenv, converting
 * names and values between UTF-16 and UTF-8 and reporting the outcome through the last error.
 */
#include "platform/Environment.h"

#include "platform/LastError.h"
#include "platform/ModuleText.h"

#include <cstdlib>
#include <cstring>
#include <string>

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  const std::string key = name ? plat::Utf16ToUtf8(name) : std::string();
  const char* raw = key.empty() || key.find('=') != std::string::npos ? nullptr : getenv(key.c_str());
  if (!raw) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const std::u16string value = plat::Utf8ToUtf16(raw);
  // For a value of 3 characters, size 3 returns 4 and copies nothing; size 4 copies it and returns
  // 3.
  if (!buffer || value.size() >= size) return static_cast<DWORD>(value.size() + 1);
  value.copy(buffer, value.size());
  buffer[value.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(value.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  const std::string key = name ? plat::Utf16ToUtf8(name) : std::string();
  if (key.empty() || key.find('=') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The wipe comes first because getenv no longer leads to the old string once setenv or unsetenv
  // has run.
  if (char* old = getenv(key.c_str())) explicit_bzero(old, std::strlen(old));
  const int rc = value ? setenv(key.c_str(), plat::Utf16ToUtf8(value).c_str(), 1) : unsetenv(key.c_str());
  if (rc != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
