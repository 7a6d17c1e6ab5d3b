// Case conversion of texts in place, over the one case mapping of
// CaseMap.h.
#pragma once

#include "platform/WinTypes.h"

DWORD CharUpperBuffW(LPWSTR text, DWORD length);
// Lower- or upper-cases a zero-terminated text in place and returns it
// (null for null). The form that passes a single character in the pointer
// value is not offered: every caller here passes a text.
LPWSTR CharLowerW(LPWSTR text);
LPWSTR CharUpperW(LPWSTR text);
