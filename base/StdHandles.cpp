/*
 * Writes text to and reads it from the standard handles straight through the Windows API, choosing
 * UTF-16 or code-page bytes by the kind of handle and the code page. Output enters through the <<
 * operators or NewLine, is given its line ends and, where needed, converted, then reaches
 * WriteWide or WriteBytes, which add a byte order mark to an empty file and send the data in
 * chunks. Input takes the reverse path through ReadWide and ReadBytes. Failures are not thrown:
 * the first one is kept in the stream object, and later output is still attempted.
 */
#include "base/StdHandles.h"

#include <cstring>

#include "base/NtEntryPoints.h"
#include "base/TextConv.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "platform/CodePage.h"
#include "platform/Console.h"
#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LastError.h"

namespace {

constexpr uint64_t kConsoleChunk = 0x4000;  // characters
constexpr uint64_t kFileChunk = 0x10000;    // bytes

// GetStdHandle returns null when the process has no such handle and INVALID_HANDLE_VALUE when it
// fails; both count as no handle.
bool IsNoHandle(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }

uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }

}  // namespace

bool IsConsoleHandle(HANDLE h) {
  // Asks the handle's device (every supported system can); no pseudo-handle
  // test is needed.
  unsigned char answer[8] = {};
  IO_STATUS_BLOCK iosb{};
  if (Ntdll::NtQueryVolumeInformationFile(h, &iosb, answer, sizeof answer, FileFsDeviceInformation) != STATUS_SUCCESS)
    return false;
  uint32_t deviceType = 0;
  // The answer is two 32-bit values, the device type first and the characteristics second, so the
  // first four bytes are enough.
  std::memcpy(&deviceType, answer, sizeof deviceType);
  return deviceType == FILE_DEVICE_CONSOLE;
}

NoCrtIoCodePage::NoCrtIoCodePage() : m_inCodePage(GetConsoleCP()), m_outCodePage(GetConsoleOutputCP()) {
  // Both calls give 0 without a console. If either does, both pages become the ANSI code page, so
  // input and output never mix a console page with the fallback.
  if (m_inCodePage == 0 || m_outCodePage == 0) m_inCodePage = m_outCodePage = GetACP();
}

void NoCrtIoError::RecordAllocFailure() {
  if (m_hasError) return;
  m_hasError = true;
  m_allocFailed = true;
}

void NoCrtIoError::RecordCallFailure(SeqPtr<WCHAR> operation, DWORD code) {
  // The first failure wins, so the operation and code kept here belong together and name the
  // original cause rather than a follow-up.
  if (m_hasError) return;
  m_hasError = true;
  m_callFailed = true;
  m_operation = operation;
  m_errorCode = code;
}

// --- output ------------------------------------------------------------------

void NoCrtOutStream::WriteConverted(SeqPtr<WCHAR> text) {
  if (UseWideChars()) {
    WriteWide(text);
    return;
  }
  basic_ncstring<char> narrow;
  // When conversion fails nothing of this text is written. alloc_fail() tells lack of memory from
  // a failed system call, for which the last error is meaningful.
  if (!WideToNarrowCp(text, m_outCodePage, narrow)) {
    if (narrow.alloc_fail())
      RecordAllocFailure();
    else
      RecordCallFailure(u"WideCharToMultiByte()", GetLastError());
    return;
  }
  WriteBytes(narrow.AsSeq());
}

// Rewrites line ends unless the handle is a console. Each line goes out without its line feed,
// followed by CR LF. For "a\r\nb" the first pass finds the feed at 2, steps back over the CR,
// writes "a" and CR LF, and goes on at 3 with "b", which gets no line end.
NoCrtOutStream& NoCrtOutStream::operator<<(SeqPtr<WCHAR> text) {
  if (!UseCrLf()) {
    WriteConverted(text);
    return *this;
  }
  uint64_t i = 0;
  while (i < text.n_) {
    uint64_t end = i;
    while (end < text.n_ && text.p_[end] != u'\n') ++end;
    const bool lineFeed = end < text.n_;
    uint64_t lineEnd = end;
    // Dropping a CR already before the feed keeps CR LF from turning into CR CR LF.
    if (lineFeed && lineEnd > i && text.p_[lineEnd - 1] == u'\r') --lineEnd;
    if (lineEnd > i) WriteConverted(SeqPtr<WCHAR>(text.p_ + i, lineEnd - i));
    i = end;
    if (lineFeed) {
      ++i;
      if (UseWideChars())
        WriteWide(u"\r\n");
      else
        WriteBytes("\r\n");
    }
  }
  return *this;
}

NoCrtOutStream& NoCrtOutStream::operator<<(int64_t number) {
  if (UseWideChars()) {
    const basic_ncstring<WCHAR> text = basic_ncstring<WCHAR>::FromSigned(number);
    if (text.alloc_fail())
      RecordAllocFailure();
    else
      WriteWide(text.AsSeq());
  } else {
    const basic_ncstring<char> text = basic_ncstring<char>::FromSigned(number);
    if (text.alloc_fail())
      RecordAllocFailure();
    else
      WriteBytes(text.AsSeq());
  }
  return *this;
}

NoCrtOutStream& NoCrtOutStream::NewLine() {
  const bool crlf = UseCrLf();
  if (UseWideChars())
    WriteWide(crlf ? SeqPtr<WCHAR>(u"\r\n") : SeqPtr<WCHAR>(u"\n"));
  else
    WriteBytes(crlf ? SeqPtr<char>("\r\n") : SeqPtr<char>("\n"));
  return *this;
}

// The kind is settled once here and steers all later writes. The missing handle is ruled out
// first, so the system is not queried about it, and the console test comes before GetFileType
// because a console has a file type too.
NoCrtOutStreamHandle::NoCrtOutStreamHandle(HANDLE h) : m_handle(h, false) {
  if (IsNoHandle(h))
    m_kind = HandleKind::NoHandle;
  else if (IsConsoleHandle(h))
    m_kind = HandleKind::Console;
  else if (GetFileType(h) != FILE_TYPE_UNKNOWN)
    m_kind = HandleKind::FileType;
  else
    m_kind = HandleKind::Unknown;
}

bool NoCrtOutStreamHandle::UseWideChars() {
  // A missing handle counts as wide so that text skips the code-page conversion and is dropped at
  // the top of WriteWide.
  return m_kind == HandleKind::NoHandle || m_kind == HandleKind::Console || m_outCodePage == 1200 ||
         m_outCodePage == 1201;
}

bool NoCrtOutStreamHandle::UseCrLf() { return m_kind != HandleKind::Console; }

bool NoCrtOutStreamHandle::IsNotConsole() { return UseCrLf(); }

// A mark belongs at the very start, so it is wanted only while this object has written nothing and
// the file is still empty. Output appended to a file with content gets none.
bool NoCrtOutStreamHandle::NeedsMark() {
  if (m_wrote || m_kind != HandleKind::FileType) return false;
  LARGE_INTEGER size{};
  return GetFileSizeEx(m_handle.Get(), &size) && size.QuadPart == 0;
}

// Sends n bytes in pieces of at most 65536, so 150000 bytes go as 65536, 65536 and 18928. After a
// partial write the loop resumes at the first unwritten byte; a failed piece is recorded and
// skipped, and the rest is still tried.
void NoCrtOutStreamHandle::WriteChunks(const char* p, uint64_t n) {
  while (n) {
    const uint64_t chunk = Min(n, kFileChunk);
    DWORD written = 0;
    if (WriteFile(m_handle.Get(), p, static_cast<DWORD>(chunk), &written, nullptr)) {
      const uint64_t step = Min(written, n);
      p += step;
      n -= step;
      m_wrote = true;
    } else {
      RecordCallFailure(u"WriteFile()", GetLastError());
      p += chunk;
      n -= chunk;
    }
  }
}

void NoCrtOutStreamHandle::WriteWide(SeqPtr<WCHAR> text) {
  if (m_kind == HandleKind::NoHandle) return;
  if (m_kind == HandleKind::Console) {
    uint64_t i = 0;
    while (i < text.n_) {
      const uint64_t n = Min(text.n_ - i, kConsoleChunk);
      DWORD written = 0;
      if (WriteConsoleW(m_handle.Get(), text.p_ + i, static_cast<DWORD>(n), &written, nullptr)) {
        i += Min(written, text.n_ - i);
        m_wrote = true;
      } else {
        RecordCallFailure(u"WriteConsoleW()", GetLastError());
        i += n;
      }
    }
    return;
  }

  // Must be worked out before the first write, which sets m_wrote. Text that already begins with
  // U+FEFF brings its own mark.
  const bool mark = (text.n_ == 0 || text.p_[0] != 0xFEFF) && NeedsMark();
  const uint64_t textBytes = text.n_ * 2;
  if (m_outCodePage == 1201) {
    datavect<char> buf;
    // One buffer holds mark and text, and for 1201 each unit goes in high byte first: U+0041
    // becomes 00 41.
    buf.resize(textBytes + (mark ? 2 : 0));
    if (buf.alloc_fail()) {
      RecordAllocFailure();
      return;
    }
    char* q = buf.data();
    if (mark) {
      *q++ = static_cast<char>(0xFE);
      *q++ = static_cast<char>(0xFF);
    }
    for (uint64_t i = 0; i < text.n_; ++i) {
      *q++ = static_cast<char>(text.p_[i] >> 8);
      *q++ = static_cast<char>(text.p_[i] & 0xFF);
    }
    WriteChunks(buf.data(), buf.size());
  } else if (mark) {
    datavect<char> buf;
    buf.resize(textBytes + 2);
    if (buf.alloc_fail()) {
      RecordAllocFailure();
      return;
    }
    // FF FE is U+FEFF in little-endian order, matching the text copied behind it.
    buf[0] = static_cast<char>(0xFF);
    buf[1] = static_cast<char>(0xFE);
    if (textBytes) std::memcpy(buf.data() + 2, text.p_, textBytes);
    WriteChunks(buf.data(), buf.size());
  } else {
    // Little-endian UTF-16 without a mark goes out straight from the text.
    WriteChunks(reinterpret_cast<const char*>(text.p_), textBytes);
  }
}

void NoCrtOutStreamHandle::WriteBytes(SeqPtr<char> bytes) {
  if (m_kind == HandleKind::NoHandle) return;
  static const char kUtf8Mark[3] = {static_cast<char>(0xEF), static_cast<char>(0xBB), static_cast<char>(0xBF)};
  const bool hasMark = bytes.n_ >= 3 && std::memcmp(bytes.p_, kUtf8Mark, 3) == 0;
  // The mark is for UTF-8 output alone. NeedsMark() is tested last because it may ask the system
  // for the file size.
  if (m_outCodePage == 65001 && !hasMark && NeedsMark()) {
    datavect<char> buf;
    buf.resize(bytes.n_ + 3);
    if (buf.alloc_fail()) {
      RecordAllocFailure();
      return;
    }
    std::memcpy(buf.data(), kUtf8Mark, 3);
    if (bytes.n_) std::memcpy(buf.data() + 3, bytes.p_, bytes.n_);
    WriteChunks(buf.data(), buf.size());
    return;
  }
  WriteChunks(bytes.p_, bytes.n_);
}

NoCrtStdOut::NoCrtStdOut() : NoCrtOutStreamHandle(GetStdHandle(STD_OUTPUT_HANDLE)) {}

NoCrtStdErr::NoCrtStdErr() : NoCrtOutStreamHandle(GetStdHandle(STD_ERROR_HANDLE)) {}

// --- input -------------------------------------------------------------------

NoCrtInStreamHandle::NoCrtInStreamHandle(HANDLE h)
    : m_handle(h, false), m_console(IsConsoleHandle(h)), m_noHandle(IsNoHandle(h)) {}

bool NoCrtInStreamHandle::UseWideChars() { return m_console || m_inCodePage == 1200 || m_inCodePage == 1201; }

bool NoCrtInStreamHandle::IsNotConsole() { return !m_console; }

// On entry count is the room in the buffer, on return the bytes read, at most 65536 per call, so
// callers must loop. True with a count of 0 means the end of input or no handle; after false,
// count is unchanged.
bool NoCrtInStreamHandle::ReadBytes(char* buffer, uint64_t& count) {
  if (m_noHandle) {
    count = 0;
    return true;
  }
  DWORD got = 0;
  if (ReadFile(m_handle.Get(), buffer, static_cast<DWORD>(Min(count, kFileChunk)), &got, nullptr)) {
    count = got;
    return true;
  }
  const DWORD e = GetLastError();
  // A pipe whose writer has closed reports an error code, but for the reader that is an ordinary
  // end of input.
  if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) {
    count = 0;
    return true;
  }
  RecordCallFailure(u"ReadFile()", e);
  return false;
}

bool NoCrtInStreamHandle::ReadWide(WCHAR* buffer, uint64_t& count) {
  if (m_noHandle) {
    count = 0;
    return true;
  }
  if (m_console) {
    DWORD got = 0;
    if (!ReadConsoleW(m_handle.Get(), buffer, static_cast<DWORD>(Min(count, kConsoleChunk)), &got, nullptr)) {
      RecordCallFailure(u"ReadConsole()", GetLastError());
      return false;
    }
    count = got;
    return true;
  }
  char* bytes = reinterpret_cast<char*>(buffer);
  // Doubling a count above half the 64-bit range would wrap around, so such a request becomes one
  // chunk, which is as much as ReadBytes reads at once anyway.
  uint64_t n = count > (~uint64_t(0) >> 1) ? kFileChunk : count * 2;
  if (!ReadBytes(bytes, n)) return false;
  // The extra byte fits, because an odd n is below the even size asked for. With 5 bytes read, one
  // more makes 3 characters; at the end of input 4 bytes and 2 characters remain.
  if (n % 2) {
    // An odd count: one more byte completes the last character, or, at the
    // end of the input, the lone byte is dropped.
    uint64_t one = 1;
    if (!ReadBytes(bytes + n, one)) return false;
    if (one == 1)
      ++n;
    else
      --n;
  }
  // Big-endian bytes 00 41 load as 0x4100 and are swapped to 0x0041. This has to follow the
  // odd-byte step, so that the last character is complete.
  if (m_inCodePage == 1201)
    for (uint64_t i = 0; i < n / 2; ++i) buffer[i] = static_cast<WCHAR>((buffer[i] >> 8) | (buffer[i] << 8));
  count = n / 2;
  return true;
}

NoCrtStdIn::NoCrtStdIn() : NoCrtInStreamHandle(GetStdHandle(STD_INPUT_HANDLE)) {}
