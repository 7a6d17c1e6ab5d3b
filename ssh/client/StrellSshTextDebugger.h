// The SSH text trace of a connection thread: the framework's text trace
// (scheduling events) with the SSH version lines and the SSH packets of
// both directions added, each written as one entry with a hex dump.
//
// A connection thread whose settings name a debug file opens it with
// OpenSshTraceFile (created for the owner only, appended to when it
// exists), picks the level with SshTraceLevelOf and attaches the trace to
// its own controller. Sent user-authentication requests and prompt answers
// are written as their size only (StrellSshDebugger::PacketOut), so no
// password or keyboard answer reaches the file.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "framework/StrellTrace.h"
#include "platform/WinTypes.h"
#include "ssh/transport/StrellSshDebugger.h"

class StrellController;

class StrellSshTextDebugger : public StrellSshDebugger, public StrellTextDebugger {
 public:
  // The trace writes UTF-8 lines to file; it closes the file when it ends
  // unless the caller keeps it (closeFile false), so a connection thread
  // that is replaced leaves no open trace file behind.
  StrellSshTextDebugger(uint32_t level, HANDLE file, bool closeFile = true);
  ~StrellSshTextDebugger() override;

  void VersionStringIn(SeqPtr<unsigned char> bytes) override;
  void VersionStringOut(SeqPtr<unsigned char> bytes) override;
  void PacketIn(uint32_t seqNr, uint8_t type, SeqPtr<unsigned char> payload) override;

 protected:
  void PacketSent(uint32_t seqNr, uint8_t type, SeqPtr<unsigned char> shown, uint64_t size) override;

 private:
  void Version(bool in, SeqPtr<unsigned char> bytes);

  bool m_closeFile;
};

// Every event of the framework and of SSH: the level of "all".
constexpr uint32_t kSshTraceAll = 0xFFFFFFFF;
// The four SSH events only: the level of any other text.
constexpr uint32_t kSshTracePackets = StrellSshDebugger::kVersionStringIn | StrellSshDebugger::kVersionStringOut |
                                      StrellSshDebugger::kPacketIn | StrellSshDebugger::kPacketOut;

// The level of a trace-level setting: "all" in any case selects every
// event; anything else, and no text, the SSH events only.
uint32_t SshTraceLevelOf(SeqPtr<WCHAR> levelText);

// Opens the debug file for writing, sharing read and delete access: a new
// file is made readable and writable by the process's user only, an
// existing one is appended to. Throws WinApiError when the file cannot be
// created or opened or its end cannot be reached.
HANDLE OpenSshTraceFile(SeqPtr<WCHAR> path);

// Opens the debug file and attaches a trace of the level text's level to
// the controller (under the controller's debugger lock). Throws as
// OpenSshTraceFile does; the controller keeps the only reference.
void AttachSshTextTrace(StrellController& controller, SeqPtr<WCHAR> path, SeqPtr<WCHAR> levelText);
