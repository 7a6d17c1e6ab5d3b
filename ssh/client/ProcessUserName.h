// The name of the Windows account that runs the process, in four forms.
#pragma once

#include <cstdint>

#include "base/basic_ncstring.h"

namespace SshClient {

// Mode 0: the user name; 1: user "@" computer; 2: domain "\" user;
// 3: domain (or the computer's name when there is none) "\" user. A domain
// that is "." or the computer's own name counts as none (a local account),
// and a part that is missing is left out with its separator; in modes 1 to
// 3 a missing user name gives an empty text. Any other mode throws
// LitInvalidArgument.
basic_ncstring<WCHAR> GetProcessUserName(uint32_t mode);

}  // namespace SshClient
