// NT status codes to Win32 error codes.
#pragma once

#include "platform/WinTypes.h"

// The Win32 code of the common NT statuses (the documented mapping);
// ERROR_MR_MID_NOT_FOUND (317) for a status without one.
ULONG RtlNtStatusToDosError(NTSTATUS status);
