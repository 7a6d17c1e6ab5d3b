// Writing a whole buffer to a file in chunks of at most 1 MiB, as the
// profile file layer writes a profile.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/WException.h"
#include "platform/LastError.h"
#include "platform/WinError.h"
#include "platform/WinTypes.h"

constexpr uint64_t kWriteAllChunk = 0x100000;

// Returns when every byte is written; a failed write throws WinApiError
// "WriteFile()" with the thread's last error. An empty range writes nothing.
void WriteAllToFile(HANDLE file, SeqPtr<unsigned char> bytes);

// The same loop over any write function with WriteFile's contract
// (bytes, count, out: written; FALSE on failure).
template <class Write>
void WriteAllWith(SeqPtr<unsigned char> bytes, Write write) {
  const unsigned char* p = bytes.data();
  uint64_t left = bytes.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(left < kWriteAllChunk ? left : kWriteAllChunk);
    DWORD written = 0;
    if (!write(p, chunk, &written)) throw WinApiError(u"WriteFile()", GetLastError());
    // A write that reports success without progress would repeat for ever.
    if (written == 0 || written > chunk) throw WinApiError(u"WriteFile()", ERROR_WRITE_FAULT);
    p += written;
    left -= written;
  }
}
