// The failure of a request on one path, shared by the local provider's
// handler files: the failure record goes to the request's log and the
// status becomes the request's answer.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "platform/WinTypes.h"

class QtKroRequest;
class StrellKroWin;
class SystemError;

namespace krowin {

// Sends the record `code` (the path as its parameter, then the status and
// the result) and throws the status. The result is the status's own
// message, the error, or the text.
[[noreturn]] void FailOnPath(StrellKroWin& w, const QtKroRequest& request, uint32_t code, SeqPtr<WCHAR> path,
                             uint32_t status);
[[noreturn]] void FailOnPath(StrellKroWin& w, const QtKroRequest& request, uint32_t code, SeqPtr<WCHAR> path,
                             uint32_t status, const SystemError& error);
[[noreturn]] void FailOnPath(StrellKroWin& w, const QtKroRequest& request, uint32_t code, SeqPtr<WCHAR> path,
                             uint32_t status, SeqPtr<WCHAR> text);
// The same with the error as the result and `statusText` as the answer's text.
[[noreturn]] void FailOnPath(StrellKroWin& w, const QtKroRequest& request, uint32_t code, SeqPtr<WCHAR> path,
                             uint32_t status, const SystemError& error, SeqPtr<WCHAR> statusText);

// The status of a call on a folder (long path) that failed with `error`:
// the one the error maps to, or "not a directory" when the path names an
// existing object that is not a folder.
uint32_t FolderFailureStatus(const StrellKroWin& w, SeqPtr<WCHAR> longPath, const SystemError& error);

}  // namespace krowin
