// Error codes as text. Error kinds: 2 Win32 error codes, 15 NT
// status codes, anything else HRESULT values (16 in practice). Codes are
// 64-bit, NT status codes and HRESULTs sign-extended from 32 bits.
// None of these throws or changes the thread's last-error value.
#pragma once

#include "base/basic_ncstring.h"

// "Windows error", "Windows status" or "COM error", a space and the code
// (decimal up to 99999, else "0x" and 8 or 16 upper-case hex digits),
// optionally followed by ".". Appends to out.
void FormatErrorCodeLabel(uint32_t kind, uint64_t code, bool withPeriod, basic_ncstring<WCHAR>& out);

// The system's message text for the code (trailing CR/LF removed) into out.
// True also for a text that became empty; false when there is no message.
bool GetSystemErrorMessage(uint32_t kind, uint64_t code, basic_ncstring<WCHAR>& out);

// The built-in English text for a few common codes; false when none.
bool ComErrorMessageTable(uint32_t kind, uint64_t code, basic_ncstring<WCHAR>& out);

// The label, ": " and the message; or the label and "." without a message.
basic_ncstring<WCHAR> FormatErrorText(uint32_t kind, uint64_t code);

// The message alone; or the label and "." without a message.
basic_ncstring<WCHAR> GetErrorMessage(uint32_t kind, uint64_t code);

// The operation, " failed: " and FormatErrorText; FormatErrorText alone when
// the operation is empty.
basic_ncstring<WCHAR> FormatOperationFailed(uint32_t kind, SeqPtr<WCHAR> operation, uint64_t code);
