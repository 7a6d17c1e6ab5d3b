/*
 * Answers the computer's name from gethostname and the user's from the password database. Each
 * wide function fetches the name as bytes, widens it and only then compares it with the caller's
 * room, so a call with a null buffer learns the size needed.
 */
#include "platform/SystemNames.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/AccountText.h"
#include "platform/LastError.h"

namespace {

std::u16string Widen(const std::string& s) { return plat::SystemNameToUtf16(s.c_str()); }

}  // namespace

DWORD plat::ComputerName(COMPUTER_NAME_FORMAT format, std::string* out) {
  // Zeroing the array and offering one byte less keeps the text terminated even where gethostname
  // cuts a long name.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return Win32FromErrno(errno);
  // Without a dot, find gives npos and the label is the whole name.
  std::string name(host), label = name.substr(0, name.find('.'));
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      // For example, "build-server-west.example.org" has a label of 17 characters and becomes
      // "BUILD-SERVER-WE".
      name = label.substr(0, 15);
      for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      break;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      name = label;
      break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      // A host name without a dot gives an empty domain, which still counts as success.
      name = name.find('.') == std::string::npos ? std::string() : name.substr(name.find('.') + 1);
      break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  *out = std::move(name);
  return 0;
}

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name;
  if (DWORD e = plat::ComputerName(format, &name)) {
    SetLastError(e);
    return FALSE;
  }
  std::u16string w = Widen(name);
  if (!buffer || *size < w.size() + 1) {
    *size = static_cast<DWORD>(w.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(buffer, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
  *size = static_cast<DWORD>(w.size());
  return TRUE;
}

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // getpwuid_r puts the strings that pw points to into buf, so buf must live until pw_name has
  // been widened.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res);
  // A user id without an entry gives rc 0 and a null res, so both need testing.
  if (rc != 0 || !res) {
    SetLastError(rc ? Win32FromErrno(rc) : ERROR_NONE_MAPPED);
    return FALSE;
  }
  std::u16string w = Widen(pw.pw_name);
  if (!buffer || *size < w.size() + 1) {
    *size = static_cast<DWORD>(w.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
  *size = static_cast<DWORD>(w.size() + 1);
  return TRUE;
}
