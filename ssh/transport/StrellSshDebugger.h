// The SSH events of a controller's trace: the version lines and the SSH
// packets that the packet decoder and encoder handle. A trace that wants
// them implements StrellSshDebugger besides the framework's events; each
// event is switched on by a bit of the trace's level.
//
// A sent user-authentication request (50) or information response (61) may
// carry a password or the answers to prompts: its event passes the size of
// the payload on, never its bytes, so that no trace can hold the secret.
#pragma once

#include <cstdint>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "framework/StrellTrace.h"

class StrellController;

class StrellSshDebugger : public virtual StrellDebugger {
 public:
  enum SshLevel : uint32_t {
    kVersionStringIn = 0x10000,
    kVersionStringOut = 0x20000,
    kPacketIn = 0x40000,
    kPacketOut = 0x80000,
  };

  explicit StrellSshDebugger(uint32_t level) : StrellDebugger(level) {}

  virtual void VersionStringIn(SeqPtr<unsigned char> bytes) = 0;
  virtual void VersionStringOut(SeqPtr<unsigned char> bytes) = 0;
  virtual void PacketIn(uint32_t seqNr, uint8_t type, SeqPtr<unsigned char> payload) = 0;
  // Hands the packet to PacketSent, without the bytes of the message types
  // that can hold a secret.
  void PacketOut(uint32_t seqNr, uint8_t type, SeqPtr<unsigned char> payload);

  // Whether the bytes of a sent packet of this type may be traced.
  static bool SentPayloadShown(uint8_t type) { return type != 50 && type != 61; }

 protected:
  // shown is the payload, or empty when its bytes are withheld; size is the
  // payload's size either way.
  virtual void PacketSent(uint32_t seqNr, uint8_t type, SeqPtr<unsigned char> shown, uint64_t size) = 0;
};

// The SSH trace of the controller when it is attached and wants the event
// of flag; null otherwise.
RefPtr<StrellSshDebugger> SshDebuggerFor(StrellController* controller, uint32_t flag);

// The SSH trace that a packet decoder or encoder keeps from its start: the
// events it wants are the bits of level, 0 when none is attached, so that
// with tracing off a packet costs one bit test.
struct SshTraceHooks {
  void Attach(StrellController* controller);
  bool Wants(uint32_t flag) const { return (level & flag) != 0; }

  RefPtr<StrellSshDebugger> debugger;
  uint32_t level = 0;
};

// The text of one SSH trace entry after its line prefix, whose width indents
// the hex dump: "Version string IN - bytes: 21", a line end, the dump of
// the bytes and a final line end.
void AppendSshVersionTrace(basic_ncstring<WCHAR>& text, uint64_t indent, bool in, SeqPtr<unsigned char> bytes);
// "SSH packet OUT - seqNr: 3, type: SshMsg.KexInit, bytes: 1021", a line end,
// the dump of the payload (or, for withheld bytes, a note in its place) and
// a final line end.
void AppendSshPacketTrace(basic_ncstring<WCHAR>& text, uint64_t indent, bool in, uint32_t seqNr, uint8_t type,
                          SeqPtr<unsigned char> shown, uint64_t size);
