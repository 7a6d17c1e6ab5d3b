// The English message of a file-system result code (a KroStatusCode value).
// The texts themselves live with the status codes in fsproto/KroEnums.cpp;
// this is the form the file-system layer asks for them in.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "platform/WinTypes.h"

// The constant, terminated text of the code, or null for a code without one
// (0 to 31 and 100 have one).
const WCHAR* DescribeFsResult(uint32_t code);

// The text of the code, or that of code 4 (OpUnsuccessful) when the code has
// none: the message that statuses and log records show for any code.
SeqPtr<WCHAR> ResultMessage(uint32_t code);
