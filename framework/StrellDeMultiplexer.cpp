/*
 * Bytes arriving in pieces of whatever length gather in a queue local to Run, and ParseFrames
 * takes whole frames off its front. A frame is a big-endian 32-bit size that counts its own four
 * bytes, then a type name, then the encoded body. The name selects the out-port, and the factory
 * registered for it makes the quantum that decodes the body. The size stays in m_frameSize, with
 * m_sizeKnown set, until the frame is complete; m_sizeKnown must be cleared whenever a frame is
 * consumed.
 */
#include "framework/StrellDeMultiplexer.h"

#include "base/IpAddressText.h"
#include "base/TextConv.h"
#include "framework/CodecPrimitives.h"
#include "framework/QuantumRegistry.h"
#include "framework/StrellCtlST.h"
#include "framework/TextSanitizer.h"
#include "framework/StrellMultiplexer.h"
#include "platform/Output.h"

namespace {

constexpr uint64_t kNoQuantum = ~uint64_t(0);

[[noreturn]] void ShortFrame(SeqPtr<WCHAR> step) {
  ncwstring text(step);
  text.append(u"\n- StrellDeMultiplexer: Premature end of packet");
  throw StrellComponent::Exit(ErrCls::Strell, 0, text.AsSeq());
}

bool IsTextByte(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == 0x09 || c == 0x0A || c == 0x0D; }

}  // namespace

// Ports declared by a subclass are constructed after this runs, so their indexes start at
// m_firstDataOutPort. Starting the search there keeps m_eofOut from being matched by a type name
// in the stream.
StrellDeMultiplexer::StrellDeMultiplexer(uint32_t maxPacketSize)
    : m_errorIn(this),
      m_bytesIn(this),
      m_eofIn(this),
      m_eofOut(this),
      m_maxPacketSize(maxPacketSize),
      m_firstDataOutPort(GetOutPorts().size()) {}

StrellDeMultiplexer::~StrellDeMultiplexer() {}

void StrellDeMultiplexer::Run() {
  StrellCtlST* ctl = GetController();
  BytesQueue queue;
  RefPtr<QtEof> pendingEof;
  // The queue is new in each run, so a size kept from a run that ended inside a frame must not be
  // applied to it.
  m_sizeKnown = false;
  InPort* ins[3] = {&m_errorIn, &m_bytesIn, &m_eofIn};
  for (;;) {
    uint64_t index = kNoQuantum;
    // Once the end is seen the loop stops waiting: it takes what is still there, such as an error,
    // and leaves when GetQuantum returns nothing.
    RefPtr<Quantum> q = pendingEof ? ctl->GetQuantum(ins, 3, &index) : ctl->WaitQuantum(ins, 3, &index);
    if (pendingEof && !q) break;
    if (QtBytes* b = q.DynCast<QtBytes>()) {
      queue.Append(RefPtr<QtBytes>(b));
    } else if (QtError* e = q.DynCast<QtError>()) {
      throw RelayedExit{RefPtr<QtError>(e)};
    } else if (QtEof* eof = q.DynCast<QtEof>()) {
      pendingEof = eof;
      ctl->RemoveInPort(&m_bytesIn);
      ctl->RemoveInPort(&m_eofIn);
    } else {
      throw Exit(ErrCls::Strell, 0, u"StrellDeMultiplexer: Unexpected quantum type");
    }
    ParseFrames(queue);
  }
  if (queue.Size()) {
    // The stream ended inside a frame: the peer died or the pipe was cut.
    ncwstring text(u"StrellDeMultiplexer: End of stream inside a packet: ");
    AppendDecimal(text, queue.Size());
    text.append(u" bytes received");
    // With 3 bytes left over the size is unknown and only the count is given; with 10 bytes of a
    // 50-byte frame the text ends "10 bytes received of 50".
    if (m_sizeKnown) {
      text.append(u" of ");
      AppendDecimal(text, m_frameSize);
    }
    throw Exit(ErrCls::Strell, static_cast<uint64_t>(StrellErr::PrematureEod), text.AsSeq());
  }
  PutQuantum(m_eofOut, pendingEof);
  if (ctl->IsLinked(static_cast<const InPort*>(&m_errorIn))) StrellRelayNextError(*this, &m_errorIn);
}

void StrellDeMultiplexer::ParseFrames(BytesQueue& queue) {
  const datavect<OutPort*>& outs = GetOutPorts();
  while (queue.Size()) {
    if (!m_sizeKnown) {
      if (queue.Size() < 4) return;
      const SeqPtr<unsigned char> s = queue.Peek(4, 0);
      // Bytes 00 00 01 02 give 258. The bytes are only peeked at, because DecodeWord32 reads them
      // again once the frame is complete.
      const uint32_t size = (uint32_t(s[0]) << 24) | (uint32_t(s[1]) << 16) | (uint32_t(s[2]) << 8) | s[3];
      if (size > m_maxPacketSize) OversizeExit(queue, size);
      m_frameSize = size;
      m_sizeKnown = true;
    }
    if (queue.Size() < m_frameSize) return;

    BytesQueueDecodeContext ctx(&queue);
    ctx.KeepBadUtf8(m_keepBadUtf8);
    uint64_t left = m_frameSize;
    uint32_t size = 0;
    CodecResult r = DecodeWord32(ctx, size);
    if (!r.ok) StrellExitWithMessages(u"StrellDeMultiplexer: Error decoding packet size in DecodeWord32()", &ctx);
    // A size of 0 to 3 gets past the completeness check, since four bytes are queued, and would
    // make the subtraction below wrap around.
    if (size < 4) ShortFrame(u"StrellDeMultiplexer: Error decoding packet size in DecodeWord32()");
    left -= 4;
    // The type name is read where it lies; it is copied only when it is
    // not the name of the frame before.
    const unsigned char* nameData = nullptr;
    uint64_t nameLen = 0;
    if (!PeekString(ctx, kNoMaximum, false, &nameData, &nameLen))
      StrellExitWithMessages(u"StrellDeMultiplexer: Error decoding quantum ID in DecodeString()", &ctx);
    const SeqPtr<char> name(reinterpret_cast<const char*>(nameData), nameLen);
    r = CodecResult::Success(4 + nameLen);
    // PeekString gets no limit, so a name could reach into the next frame. In a 20-byte frame 16
    // bytes are left here: a 12-byte name with its 4-byte length just fits, a 13-byte one does
    // not.
    if (r.size > left) ShortFrame(u"StrellDeMultiplexer: Error decoding quantum ID in DecodeString()");
    left -= r.size;

    // Frames of one type tend to follow one another: the port and factory
    // of the last type are kept for the next frame.
    OutPort* port = m_lastPort;
    QuantumRegistry::Factory factory = m_lastFactory;
    if (!m_haveLast || CompareSeq(m_lastName.AsSeq(), name, SeqCmpBinary) != 0) {
      port = nullptr;
      factory = nullptr;
      for (uint64_t i = m_firstDataOutPort; i < outs.size(); ++i) {
        if (CompareSeq(outs[i]->GetTypeName(), name, SeqCmpBinary) == 0) {
          port = outs[i];
          break;
        }
      }
      if (port) {
        const QuantumRegistry* reg = QuantumRegistry::Instance();
        factory = reg ? reg->Find(name) : nullptr;
      }
      m_lastName.assign(name.data(), name.size());
      m_lastPort = port;
      m_lastFactory = factory;
      m_haveLast = !m_lastName.af_;
    }
    if (!port) {
      // The name still points into the queue's bytes, so it is reported before CommitRead consumes
      // them. The size word is already consumed; name and remainder complete the frame.
      ReportDroppedFrame(name, m_frameSize);
      ctx.CommitRead(r.size);
      queue.Skip(left);
      m_sizeKnown = false;
      continue;
    }
    ctx.CommitRead(r.size);
    RefPtr<Quantum> created;
    if (factory) factory(created);
    QuantumS* qs = created ? created->AsSerializable() : nullptr;
    if (!qs) throw Exit(ErrCls::Strell, 0, u"StrellDeMultiplexer: Unregistered quantum type in Quantum::Decode()");
    r = qs->Decode(ctx);
    if (!r.ok) StrellExitWithMessages(u"StrellDeMultiplexer: Error decoding quantum in Quantum::Decode()", &ctx);
    if (r.size > left) ShortFrame(u"StrellDeMultiplexer: Error decoding quantum in Quantum::Decode()");
    left -= r.size;
    // Bytes the decoder did not use are skipped, not refused. A 100-byte frame with a 9-byte name
    // leaves 83 for the body; if decoding takes 80, 3 are skipped.
    queue.Skip(left);
    m_sizeKnown = false;
    PutQuantum(*port, created);
  }
}

// Nothing of the frame is consumed yet, so the peek also shows the size bytes. That helps when a
// peer sends plain text: "HTTP" read as a size is 1213486160.
void StrellDeMultiplexer::OversizeExit(BytesQueue& queue, uint32_t size) {
  ncwstring text(u"StrellDeMultiplexer: Packet size ");
  AppendDecimal(text, size);
  text.append(u" exceeds maximum ");
  AppendDecimal(text, m_maxPacketSize);
  const SeqPtr<unsigned char> head = queue.Peek(256, 0);
  uint64_t run = 0;
  while (run < head.size() && IsTextByte(head[run])) ++run;
  if (run >= 16) {
    text.append(u". Possible text message: \"");
    ncwstring w;
    if (NarrowToWideCp(SeqPtr<char>(reinterpret_cast<const char*>(head.data()), run), CP_ACP, w))
      text.append(w.AsSeq());
    text.push_back(u'"');
  }
  // A text run of 10 before a binary byte gives only the dump, 40 gives text and dump, 100 only
  // the text.
  if (run < head.size() && run < 64) {
    text.append(u"\r\n");
    text += HexDump(SeqPtr<unsigned char>(head.data(), head.size() < 64 ? head.size() : 64), 0);
  }
  throw Exit(ErrCls::Strell, 0, text.AsSeq());
}

namespace {
constexpr uint64_t kDroppedFramesLogged = 8;
}  // namespace

void StrellDeMultiplexer::ReportDroppedFrame(SeqPtr<char> typeName, uint32_t size) {
  ncwstring text(u"StrellDeMultiplexer ");
  text.append(GetName().AsSeq());
  text.append(u": dropped a packet of ");
  AppendDecimal(text, size);
  text.append(u" bytes of type '");
  // The name comes from the peer: shown as Latin-1 and cleaned up.
  ncwstring raw;
  // The cast prevents sign extension where char is signed: byte 0xE9 becomes U+00E9, not U+FFE9.
  for (uint64_t i = 0; i < typeName.size(); ++i) raw.push_back(static_cast<unsigned char>(typeName[i]));
  ncwstring shown;
  SanitizeUntrustedText(shown, raw.AsSeq(), 79, kSanitizeSingleLine);
  text.append(shown.AsSeq());
  text.append(u"', which no out-port takes");
  ++m_droppedFrames;
  // Reports 1 to 8 are logged, then 16, 32, 64 and so on: 16 & 15 is 0, while 12 & 11 is 8. The
  // trace below is not thinned out this way.
  const bool logged = m_droppedFrames <= kDroppedFramesLogged || (m_droppedFrames & (m_droppedFrames - 1)) == 0;
  if (logged) {
    ncwstring line(text);
    if (m_droppedFrames > kDroppedFramesLogged) {
      line.append(u" (");
      AppendDecimal(line, m_droppedFrames);
      line.append(u" packets dropped so far)");
    }
    const basic_ncstring<char> narrow = WideToNarrow(line.AsSeq());
    OutputDebugStringA(narrow.c_str());
  }
  // The trace shows the report as a discarded message of no out-port.
  RefPtr<StrellDebugger> trace = GetController()->GetDebugger();
  if (trace && (trace->GetLevel() & StrellDebugger::kMessageDiscarded))
    trace->MessageDiscarded(RefPtr<Quantum>(new QtStr(text.AsSeq())), nullptr);
}
