// Top-level windows. This system has no window station: no window exists,
// so a search for one always finds none.
#pragma once

#include "platform/WinTypes.h"

using HWND = void*;

// Null: no window of that class and name (the last error stays as it was,
// as for a search that simply found nothing).
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
