/*
 * Opens files, moves their pointers and reads them into memory through Win32 handles. A CFileRead
 * opens in its base constructor, then ReadToVector passes the vector's buffer to ReadFile, which
 * seeks with a temporary CFileSetPtr on the same handle. Each step first asks Failed(), and a
 * failure is thrown as FileException.
 */
#include "base/PemlibFile.h"

namespace Pemlib {

CFileOpen<1>::CFileOpen(SeqPtr<WCHAR> path, DWORD access, DWORD disposition, DWORD flagsAndAttributes,
                        DWORD shareMode, SECURITY_ATTRIBUTES* sa) {
  // The system takes a terminated name: a U+0000 inside the view would cut
  // it and open another file.
  for (uint64_t i = 0; i < path.size(); ++i) {
    if (path[i] == 0) {
      Fail<FileException>(*this, ERROR_INVALID_PARAMETER, u"Parameter check");
      return;
    }
  }
  basic_ncstring<WCHAR> name(path);
  if (name.alloc_fail()) {
    Fail<FileException>(*this, ERROR_NOT_ENOUGH_MEMORY, u"CreateFileW()");
    return;
  }
  HANDLE h = CreateFileW(name.c_str(), access, shareMode, sa, disposition, flagsAndAttributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Stored without Take, so there is no share count and Release closes nothing.
    m_handle = h;
    Fail<FileException>(*this, GetLastError(), u"CreateFileW()");
    return;
  }
  // CREATE_ALWAYS and OPEN_ALWAYS tell by the last error whether the file
  // existed.
  const bool existed = GetLastError() != 0;
  // Comes after the last error is read, because allocating the share count could change it.
  Take(h, true);
  switch (disposition) {
    case CREATE_NEW: m_disposition = 1; break;
    case CREATE_ALWAYS: m_disposition = existed ? 3 : 1; break;
    case OPEN_EXISTING: m_disposition = 2; break;
    case OPEN_ALWAYS: m_disposition = existed ? 2 : 1; break;
    case TRUNCATE_EXISTING: m_disposition = 3; break;
    default: break;
  }
}

CFileSetPtr<1>::CFileSetPtr(HANDLE file, int64_t distance, DWORD moveMethod) {
  // Not owned: destroying this object leaves the caller's handle open.
  Take(file, false);
  if (Failed()) return;
  // A distance of -5 splits into high -1 and low 0xFFFFFFFB, which the system joins again into one
  // signed 64-bit distance.
  LONG high = static_cast<LONG>(static_cast<uint64_t>(distance) >> 32);
  const LONG low = static_cast<LONG>(static_cast<uint32_t>(distance));
  if (SetFilePointer(file, low, &high, moveMethod) != INVALID_SET_FILE_POINTER) return;
  // A position whose low half is 0xFFFFFFFF is valid: only a non-zero code
  // is a failure.
  if (const DWORD code = GetLastError()) Fail<FileException>(*this, code, u"SetFilePointer()");
}

CFileRead<1>::CFileRead(SeqPtr<WCHAR> path, datavect<unsigned char>& out, int64_t position, DWORD moveMethod,
                        DWORD shareMode, bool advance)
    : CFileOpen<1>(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, shareMode, nullptr) {
  // If this throws, the finished CFileOpen base is still destroyed, which closes the file.
  ReadToVector(out, position, moveMethod, advance);
}

void CFileRead<1>::ReadToVector(datavect<unsigned char>& out, int64_t position, DWORD moveMethod, bool advance) {
  if (Failed()) return;
  // The system's read takes a 32-bit count.
  if (out.size() > 0xFFFFFFFFull) {
    Fail<FileException>(*this, ERROR_INVALID_PARAMETER, u"Parameter check");
    return;
  }
  uint32_t length = static_cast<uint32_t>(out.size());
  ReadFile(out.data(), length, position, moveMethod, advance);
  // A 4096-byte vector that received 100 bytes shrinks to 100; at the end of the file it becomes
  // empty.
  if (Succeeded()) out.resize(length);
}

void CFileRead<1>::ReadFile(void* buffer, uint32_t& length, int64_t position, DWORD moveMethod, bool advance) {
  if (Failed()) return;
  if (moveMethod != FILE_CURRENT || position != 0) {
    CFileSetPtr<1> move(m_handle, position, moveMethod);
    CopyError(move);
  }
  if (Failed()) return;
  DWORD read = 0;
  if (!::ReadFile(m_handle, buffer, length, &read, nullptr)) {
    Fail<FileException>(*this, GetLastError(), u"ReadFile()");
    return;
  }
  length = read;
  // Only the read is undone, not the seek before it: after a seek to 100 and 50 bytes read, the
  // pointer goes from 150 back to 100.
  if (!advance) {
    // Back to where the read began.
    CFileSetPtr<1> back(m_handle, -static_cast<int64_t>(read), FILE_CURRENT);
    CopyError(back);
  }
}

}  // namespace Pemlib
