// How a module's record says that the module does not start.
//
// A module that gives up its start logs a failure of its start (the Init
// band's failure codes). Every module gives up with InitFailure; a record
// of a code of the module's own after which it does not start carries the
// flag item named here, so that a reader of the log (the launcher's exit
// status) need not know the module's codes. A failure at the start that
// the module goes on from (a remote mount's first attempt to connect)
// carries none.
#pragma once

#include "platform/WinTypes.h"

inline constexpr const WCHAR* kKroLogNotStarted = u"notStarted";
