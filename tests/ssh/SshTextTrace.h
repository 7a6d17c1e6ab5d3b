// The text trace with the SSH events, as a connection thread attaches it:
// each event is written as one entry through the text trace's writer.
#pragma once

#include <cstdint>

#include "framework/StrellTrace.h"
#include "ssh/transport/StrellSshDebugger.h"

namespace transporttest {

class TestSshTrace : public StrellSshDebugger, public StrellTextDebugger {
 public:
  TestSshTrace(uint32_t level, HANDLE file)
      : StrellDebugger(level), StrellSshDebugger(level), StrellTextDebugger(level, file, 0) {}

  void VersionStringIn(SeqPtr<unsigned char> bytes) override { Version(true, bytes); }
  void VersionStringOut(SeqPtr<unsigned char> bytes) override { Version(false, bytes); }
  void PacketIn(uint32_t seqNr, uint8_t type, SeqPtr<unsigned char> payload) override {
    ncwstring t;
    const uint64_t w = Begin(t);
    AppendSshPacketTrace(t, w, true, seqNr, type, payload, payload.size());
    Write(t.AsSeq());
  }

 protected:
  void PacketSent(uint32_t seqNr, uint8_t type, SeqPtr<unsigned char> shown, uint64_t size) override {
    ncwstring t;
    const uint64_t w = Begin(t);
    AppendSshPacketTrace(t, w, false, seqNr, type, shown, size);
    Write(t.AsSeq());
  }

 private:
  void Version(bool in, SeqPtr<unsigned char> bytes) {
    ncwstring t;
    const uint64_t w = Begin(t);
    AppendSshVersionTrace(t, w, in, bytes);
    Write(t.AsSeq());
  }
};

}  // namespace transporttest
