// Pemlib wrappers of files: opening or creating a file, reading it into a
// byte vector, and moving a file pointer. They exist in the throwing
// flavour only: a failure throws FileException built from the wrapper.
#pragma once

#include <cstdint>

#include "base/PemlibBase.h"
#include "base/datavect.h"
#include "platform/File.h"
#include "platform/FileEnd.h"
#include "platform/FileQuery.h"  // FILE_ATTRIBUTE_NORMAL

namespace Pemlib {

template <int N>
class CFileOpen;
template <int N>
class CFileRead;
template <int N>
class CFileSetPtr;

// Opens or creates a file with CreateFileW and owns the handle.
// m_disposition: 1 a new file was created, 2 an existing file was opened,
// 3 an existing file was truncated or replaced; 0 when the call failed.
template <>
class CFileOpen<1> : public CHandle<1> {
 public:
  CFileOpen(SeqPtr<WCHAR> path, DWORD access, DWORD disposition, DWORD flagsAndAttributes, DWORD shareMode,
            SECURITY_ATTRIBUTES* sa);

  uint32_t m_disposition = 0;
};

// Moves the file pointer of a handle it does not own.
template <>
class CFileSetPtr<1> : public CHandle<1> {
 public:
  CFileSetPtr(HANDLE file, int64_t distance, DWORD moveMethod);
};

// Opens an existing file for reading and reads from it into a byte vector.
template <>
class CFileRead<1> : public CFileOpen<1> {
 public:
  // Reads as many bytes as out holds, from the position (skipped when it is
  // FILE_CURRENT and 0); advance false leaves the file pointer where it
  // was.
  CFileRead(SeqPtr<WCHAR> path, datavect<unsigned char>& out, int64_t position, DWORD moveMethod,
            DWORD shareMode, bool advance);

  // Reads as many bytes as out holds and cuts out to the bytes read.
  void ReadToVector(datavect<unsigned char>& out, int64_t position, DWORD moveMethod, bool advance);
  // The raw read: length in is the request, length out the bytes read.
  void ReadFile(void* buffer, uint32_t& length, int64_t position, DWORD moveMethod, bool advance);
};

}  // namespace Pemlib
