// The computer's and the user's names from the system.
#pragma once

#include "platform/WinTypes.h"

#include <string>

enum COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified,
};

// The NetBIOS forms are the host name's first label, upper-case, at most 15
// characters; the DNS host name is the first label as it stands; the fully
// qualified forms are the whole host name. Size in characters: on success
// the length, otherwise (ERROR_MORE_DATA) the room needed with the
// terminator.
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size);
// The name of the effective user. Size counts the terminator both ways;
// ERROR_INSUFFICIENT_BUFFER when it does not fit.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);

namespace plat {
// The computer's name in a format above, as the system's bytes (UTF-8);
// 0 or the Win32 error.
DWORD ComputerName(COMPUTER_NAME_FORMAT format, std::string* name);
}  // namespace plat
