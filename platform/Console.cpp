/*
 * Answers each console call without looking at its handle: transfers report zero characters before
 * failing, so a caller never reads a stale count.
 */
#include "platform/Console.h"

#include "platform/LastError.h"

UINT GetConsoleCP() { return 0; }

UINT GetConsoleOutputCP() { return 0; }

BOOL WriteConsoleW(HANDLE, const void*, DWORD, LPDWORD charsWritten, LPVOID) {
  if (charsWritten) *charsWritten = 0;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL ReadConsoleW(HANDLE, LPVOID, DWORD, LPDWORD charsRead, LPVOID) {
  if (charsRead) *charsRead = 0;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
