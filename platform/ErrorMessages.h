// FormatMessageW for the system's message table: the English texts of the
// Win32 error codes (as Windows words them, each ending in "\r\n"), but
// for the Windows Sockets and name-lookup codes that stand for an errno or
// a getaddrinfo result: those read as Linux words them ("Connection
// refused", "Name or service not known").
#pragma once

#include "platform/WinTypes.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))

// Only FORMAT_MESSAGE_FROM_SYSTEM is served (other sources fail with
// ERROR_NOT_SUPPORTED). Inserts are never expanded: the texts are returned
// as they stand, as with FORMAT_MESSAGE_IGNORE_INSERTS. Every language gets
// the English text.
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really an LPWSTR* that
// receives a LocalAlloc block (free it with LocalFree) and `size` is the
// minimum number of characters to allocate; otherwise the text and a
// terminator are copied into `buffer` of `size` characters
// (ERROR_INSUFFICIENT_BUFFER when it does not fit).
// Returns the number of characters without the terminator; 0 with
// ERROR_MR_MID_NOT_FOUND for a code without a text.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void* arguments);

// The text of the table for a code (with its "\r\n"), or null.
const WCHAR* SystemMessageText(DWORD messageId);
