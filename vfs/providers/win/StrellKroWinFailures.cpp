/*
 * Turns a failed request on one path into a log record and a thrown status. The FailOnPath
 * overloads differ only in which result they hand to Fail, which builds the record, sends it and
 * then throws, so control never comes back to the caller. FolderFailureStatus only computes a
 * status, for a caller to use when a folder call fails.
 */
#include "vfs/providers/win/StrellKroWinFailures.h"

#include "vfs/KroLog.h"
#include "vfs/providers/win/StrellKroWin.h"
#include "vfs/providers/win/StrellKroWinNames.h"

namespace krowin {
namespace {

// The record with one of the three results: the error when given, else the
// text when not empty, else the status's message.
[[noreturn]] void Fail(StrellKroWin& w, const QtKroRequest& request, uint32_t code, W path, uint32_t status,
                       const SystemError* error, W text, W statusText = W()) {
  KroLog log(w, code, 8);
  log.AddParameters();
  log.AddPath(path);
  log.AddStatusCode(status);
  if (error)
    log.AddResultError(*error);
  else if (!text.empty())
    log.AddResultText(text);
  else
    log.AddResult(status);
  // Sent before any throw, since nothing after a throw would run. The record carries the caller's
  // status, even where the throw below uses the one from ErrorStatus.
  w.SendLog(request, log);
  // Tested before the error: with a status text, the caller's status is thrown as it stands and
  // ErrorStatus is not consulted.
  if (!statusText.empty()) StrellKroWin::ThrowKroStatusWithText(status, statusText);
  if (error) StrellKroWin::ThrowKroStatus(StrellKroWin::ErrorStatus(status, *error));
  StrellKroWin::ThrowKroStatus(status);
}

}  // namespace

void FailOnPath(StrellKroWin& w, const QtKroRequest& request, uint32_t code, W path, uint32_t status) {
  Fail(w, request, code, path, status, nullptr, W());
}

void FailOnPath(StrellKroWin& w, const QtKroRequest& request, uint32_t code, W path, uint32_t status,
                const SystemError& error) {
  Fail(w, request, code, path, status, &error, W());
}

void FailOnPath(StrellKroWin& w, const QtKroRequest& request, uint32_t code, W path, uint32_t status,
                const SystemError& error, W statusText) {
  Fail(w, request, code, path, status, &error, W(), statusText);
}

void FailOnPath(StrellKroWin& w, const QtKroRequest& request, uint32_t code, W path, uint32_t status, W text) {
  Fail(w, request, code, path, status, nullptr, text);
}

uint32_t FolderFailureStatus(const StrellKroWin& w, W longPath, const SystemError& error) {
  const uint32_t status = StrellKroWin::MapError(error);
  // The path is looked up only when the mapped status doesn't already say "not a directory".
  if (status != St(KroStatusCode::NotADirectory) && w.IsExistingNonDirectory(longPath))
    return St(KroStatusCode::NotADirectory);
  return status;
}

}  // namespace krowin
