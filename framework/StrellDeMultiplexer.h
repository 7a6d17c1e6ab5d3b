// StrellDeMultiplexer: cuts the framed byte stream arriving as QtBytes into
// quanta and puts each on the data out-port of its type. A subclass
// declares one AutoOutPort<T> per message type it delivers.
//
// Frames are decoded straight from the byte queue once they are complete;
// a frame size above the maximum is refused as soon as its four size bytes
// are there, before the frame's bytes are collected. The end of the stream
// inside a frame is an error (PrematureEod), not a clean end. A frame whose
// type has no out-port is skipped and reported to the system log and the
// trace.
#pragma once

#include <cstdint>

#include "framework/BytesQueue.h"
#include "framework/QuantumRegistry.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"

class StrellDeMultiplexer : public StrellComponent {
 public:
  explicit StrellDeMultiplexer(uint32_t maxPacketSize);
  ~StrellDeMultiplexer() override;

  void Run() override;

  AutoInPort<QtError> m_errorIn;
  AutoInPort<QtBytes> m_bytesIn;
  AutoInPort<QtEof> m_eofIn;
  AutoOutPort<QtEof> m_eofOut;

 protected:
  // Decodes and delivers the complete frames at the front of the queue.
  void ParseFrames(BytesQueue& queue);
  [[noreturn]] void OversizeExit(BytesQueue& queue, uint32_t size);
  void ReportDroppedFrame(SeqPtr<char> typeName, uint32_t size);

  uint32_t m_maxPacketSize;
  uint64_t m_firstDataOutPort;
  // Texts of the frames keep their bytes that are not UTF-8 as the units
  // 0xDC00 + byte (DecodeContext::KeepBadUtf8) instead of U+FFFD: for a peer
  // whose names the process must tell apart from every other name.
  bool m_keepBadUtf8 = false;

 private:
  bool m_sizeKnown = false;
  uint32_t m_frameSize = 0;
  // Frames dropped for want of an out-port. The system log hears of the
  // first few one by one and then only at each power of two of the count,
  // so a peer that sends nothing but such frames cannot flood it.
  uint64_t m_droppedFrames = 0;
  // The type name of the last frame, with its out-port (null: none takes
  // it) and factory.
  ncstring m_lastName;
  OutPort* m_lastPort = nullptr;
  QuantumRegistry::Factory m_lastFactory = nullptr;
  bool m_haveLast = false;
};
