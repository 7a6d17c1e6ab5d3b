/*
 * Turns SSH version strings and packets into text trace entries, and opens the file that receives
 * them. Each event handler follows one path: Begin starts a local string and returns the indent, a
 * trace helper appends the event, and a single Write hands over the finished text.
 * AttachSshTextTrace opens the file first, so a failed open throws before the controller is
 * touched.
 */
#include "ssh/client/StrellSshTextDebugger.h"

#include "base/WException.h"
#include "base/basic_ncstring.h"
#include "framework/StrellController.h"
#include "platform/File.h"
#include "platform/FileEnd.h"
#include "platform/Handle.h"

StrellSshTextDebugger::StrellSshTextDebugger(uint32_t level, HANDLE file, bool closeFile)
    : StrellDebugger(level), StrellSshDebugger(level), StrellTextDebugger(level, file, 0), m_closeFile(closeFile) {}

StrellSshTextDebugger::~StrellSshTextDebugger() {
  // Null and INVALID_HANDLE_VALUE both count as no file, so neither reaches CloseHandle.
  if (m_closeFile && m_handle && m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
}

void StrellSshTextDebugger::VersionStringIn(SeqPtr<unsigned char> bytes) { Version(true, bytes); }

void StrellSshTextDebugger::VersionStringOut(SeqPtr<unsigned char> bytes) { Version(false, bytes); }

void StrellSshTextDebugger::PacketIn(uint32_t seqNr, uint8_t type, SeqPtr<unsigned char> payload) {
  ncwstring t;
  const uint64_t indent = Begin(t);
  AppendSshPacketTrace(t, indent, true, seqNr, type, payload, payload.size());
  Write(t.AsSeq());
}

// The shown bytes can be fewer than size, so size is passed separately; PacketIn has the whole
// payload and uses its length.
void StrellSshTextDebugger::PacketSent(uint32_t seqNr, uint8_t type, SeqPtr<unsigned char> shown, uint64_t size) {
  ncwstring t;
  const uint64_t indent = Begin(t);
  AppendSshPacketTrace(t, indent, false, seqNr, type, shown, size);
  Write(t.AsSeq());
}

void StrellSshTextDebugger::Version(bool in, SeqPtr<unsigned char> bytes) {
  ncwstring t;
  const uint64_t indent = Begin(t);
  AppendSshVersionTrace(t, indent, in, bytes);
  Write(t.AsSeq());
}

uint32_t SshTraceLevelOf(SeqPtr<WCHAR> levelText) {
  return levelText.Equals(SeqPtr<WCHAR>(u"all"), SeqCmpOrdinalNoCase) ? kSshTraceAll : kSshTracePackets;
}

HANDLE OpenSshTraceFile(SeqPtr<WCHAR> path) {
  const ncwstring name(path);
  // The platform layer makes a new file 0600: the trace shows what the
  // connection carries.
  HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw WinApiError(u"CreateFileW()", GetLastError());
  // On success OPEN_ALWAYS reports an existing file only through the last error, so this must run
  // before any other API call.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) {
      // Saved first because CloseHandle may overwrite the last error.
      const DWORD e = GetLastError();
      CloseHandle(h);
      throw WinApiError(u"SetFilePointerEx()", e);
    }
  }
  return h;
}

void AttachSshTextTrace(StrellController& controller, SeqPtr<WCHAR> path, SeqPtr<WCHAR> levelText) {
  HANDLE h = OpenSshTraceFile(path);
  controller.AttachDebugger(RefPtr<StrellDebugger>(new StrellSshTextDebugger(SshTraceLevelOf(levelText), h)));
}
