// Text streams over the standard handles that need nothing of the run-time
// library: NoCrtStdIn, NoCrtStdOut and NoCrtStdErr.
//
// An output stream classifies its handle once (no handle, console, file or
// pipe, unknown), picks the code pages, and writes wide text with
// WriteConsoleW to a console and as bytes with WriteFile to anything else,
// turning line feeds into CR LF and converting the character set on the
// way; to an empty file it writes a byte-order mark first. Failures never
// throw: the first one is kept in the stream, the rest of the text goes on.
#pragma once

#include <cstdint>

#include "base/Guards.h"
#include "base/NoCopy.h"
#include "base/SeqPtr.h"
#include "platform/WinTypes.h"

// The console test: a handle whose device is the console.
bool IsConsoleHandle(HANDLE h);

// The code pages of a stream: the console's, or the ANSI code page for both
// when there is no console. 1200 is UTF-16LE, 1201 UTF-16BE, 65001 UTF-8.
class NoCrtIoCodePage {
 public:
  NoCrtIoCodePage();
  UINT m_inCodePage;
  UINT m_outCodePage;
};

// The first failure of a stream; later ones are not recorded.
class NoCrtIoError {
 public:
  bool m_hasError = false;
  bool m_allocFailed = false;
  bool m_callFailed = false;
  SeqPtr<WCHAR> m_operation;
  DWORD m_errorCode = 0;

  void RecordAllocFailure();
  void RecordCallFailure(SeqPtr<WCHAR> operation, DWORD code);
};

enum class HandleKind { Unknown, NoHandle, Console, FileType };

class NoCrtOutStream : public NoCrtIoCodePage, public NoCrtIoError, public NoCopy {
 public:
  virtual ~NoCrtOutStream() = default;

  virtual bool UseWideChars() = 0;
  virtual void WriteWide(SeqPtr<WCHAR> text) = 0;
  virtual void WriteBytes(SeqPtr<char> bytes) = 0;
  virtual bool UseCrLf() = 0;
  virtual bool IsNotConsole() = 0;

  // Text with line-end translation and code-page conversion.
  NoCrtOutStream& operator<<(SeqPtr<WCHAR> text);
  NoCrtOutStream& operator<<(const WCHAR* text) { return *this << SeqPtr<WCHAR>(text, NcStrLen(text)); }
  // A number in decimal.
  NoCrtOutStream& operator<<(int64_t number);
  NoCrtOutStream& NewLine();

 private:
  void WriteConverted(SeqPtr<WCHAR> text);
};

class NoCrtOutStreamHandle : public NoCrtOutStream {
 public:
  // The handle is borrowed, never closed by the stream.
  explicit NoCrtOutStreamHandle(HANDLE h);

  bool UseWideChars() override;
  void WriteWide(SeqPtr<WCHAR> text) override;
  void WriteBytes(SeqPtr<char> bytes) override;
  bool UseCrLf() override;
  bool IsNotConsole() override;

  HandleKind Kind() const { return m_kind; }

 private:
  // True when a byte-order mark goes first: nothing written yet, a file,
  // and that file is empty.
  bool NeedsMark();
  void WriteChunks(const char* p, uint64_t n);

  AutoHandle m_handle;
  HandleKind m_kind;
  bool m_wrote = false;
};

class NoCrtStdOut : public NoCrtOutStreamHandle {
 public:
  NoCrtStdOut();
};

class NoCrtStdErr : public NoCrtOutStreamHandle {
 public:
  NoCrtStdErr();
};

class NoCrtInStream : public NoCrtIoCodePage, public NoCrtIoError, public NoCopy {
 public:
  virtual ~NoCrtInStream() = default;

  virtual bool UseWideChars() = 0;
  virtual bool IsNotConsole() = 0;
  // count: in, the buffer's size; out, what was read (0 at the end).
  virtual bool ReadWide(WCHAR* buffer, uint64_t& count) = 0;
  virtual bool ReadBytes(char* buffer, uint64_t& count) = 0;
};

class NoCrtInStreamHandle : public NoCrtInStream {
 public:
  explicit NoCrtInStreamHandle(HANDLE h);

  bool UseWideChars() override;
  bool IsNotConsole() override;
  bool ReadWide(WCHAR* buffer, uint64_t& count) override;
  bool ReadBytes(char* buffer, uint64_t& count) override;

 private:
  AutoHandle m_handle;
  bool m_console;
  bool m_noHandle;
};

class NoCrtStdIn : public NoCrtInStreamHandle {
 public:
  NoCrtStdIn();
};
