/*
 * Feeds the header's chunk loop with synchronous WriteFile calls, passing no OVERLAPPED structure.
 */
#include "ssh/client/profile/WriteAllToFile.h"

#include "platform/File.h"

void WriteAllToFile(HANDLE file, SeqPtr<unsigned char> bytes) {
  WriteAllWith(bytes, [file](const unsigned char* p, DWORD n, DWORD* written) {
    return WriteFile(file, p, n, written, nullptr);
  });
}
