/*
 * Packs quanta from the data in-ports into length-prefixed frames and puts them out as QtBytes.
 * Run takes one quantum at a time and, by the two constructor settings, merges it with other
 * queued QtBytes, groups it with whatever else is queued, or frames it alone. A frame is a 4-byte
 * size that counts itself, the type name as a counted string, and the encoded body. After a QtEof
 * the in-ports are closed to new quanta, the queued ones are still framed, and only then is the
 * QtEof passed on. The group and merge lists are members reused from call to call, so each path
 * empties them on failure too.
 */
#include "framework/StrellMultiplexer.h"

#include "base/Ensure.h"
#include "framework/CodecPrimitives.h"
#include "framework/StrellCtlST.h"

namespace {

constexpr uint64_t kNoQuantum = ~uint64_t(0);

// Writes the frame size over the placeholder at start.
bool BackFillSize(datavect<unsigned char>& out, uint64_t start, uint32_t size, OpCx& msgs) {
  // Encodes in place over the four bytes already there, so the length of out stays as it is. The
  // context ends with this function, hence its messages are moved to msgs on failure.
  StaticEncodeContext sctx(out.data() + start, 4);
  CodecResult r = EncodeWord32(sctx, size);
  if (!r.ok) msgs.AddAll(sctx);
  return r.ok;
}

// Frames the quanta one after another at the end of out (already emptied).
// The texts name the caller in the failure messages.
struct FrameTexts {
  const char16_t* placeholder;
  const char16_t* typeId;
  const char16_t* body;
  const char16_t* finalSize;
  const char16_t* tooBig;
};

// The frame size is known only once the body is encoded, so a zero goes first and is overwritten
// at the end. With a 7-character type name and a 20-byte body the size is 4 + 4 + 7 + 20 = 35. A
// failure throws and leaves the partial frame in out, which the caller must discard.
void AppendFrame(const QuantumS& q, datavect<unsigned char>& out, const FrameTexts& t) {
  uint64_t start;
  {
    BvectEncodeContext ctx(&out);
    // Kept as an offset, not a pointer: out may hold earlier frames, and encoding may move its
    // memory.
    start = out.size();
    if (!EncodeWord32(ctx, 0).ok) StrellExitWithMessages(t.placeholder, &ctx);
    if (!EncodeString(ctx, q.GetTypeId()).ok) StrellExitWithMessages(t.typeId, &ctx);
    if (!q.Encode(ctx).ok) StrellExitWithMessages(t.body, &ctx);
  }
  const uint64_t len = out.size() - start;
  // A longer frame would lose its high bits in the 32-bit size field and put the receiver out of
  // step.
  if (len > 0xFFFFFFFFull) StrellExitWithMessages(t.tooBig, nullptr);
  OpCx msgs;
  if (!BackFillSize(out, start, static_cast<uint32_t>(len), msgs)) StrellExitWithMessages(t.finalSize, &msgs);
}

const FrameTexts kQuantumTexts = {
    u"StrellMultiplexer::EncodeQuantumT: Error encoding packet size placeholder",
    u"StrellMultiplexer::EncodeQuantumT: Error encoding type ID",
    u"StrellMultiplexer::EncodeQuantumT: Error encoding quantum",
    u"StrellMultiplexer::EncodeQuantumT: Error encoding final packet size",
    u"StrellMultiplexer::EncodeQuantumT: Encoded quantum too big",
};

const FrameTexts kQuantaTexts = {
    u"StrellMultiplexer::EncodeQuantaT: Error encoding packet size placeholder",
    u"StrellMultiplexer::EncodeQuantaT: Error encoding type ID",
    u"StrellMultiplexer::EncodeQuantaT: Error encoding quantum",
    u"StrellMultiplexer::EncodeQuantaT: Error encoding final packet size",
    u"StrellMultiplexer::EncodeQuantaT: Encoded quantum too big",
};

void EmptyAndReserve(datavect<unsigned char>& out, uint64_t reserve) {
  out.clear();
  // As elsewhere with datavect here, a true result means the allocation failed.
  if (out.reserve(reserve)) throw std::bad_alloc();
}

}  // namespace

// Ends the calling component by throwing, so callers need no return after it. A null ctx, or one
// without messages, gives the bare text.
void StrellExitWithMessages(SeqPtr<WCHAR> text, OpCx* ctx, uint64_t code) {
  ncwstring desc(text);
  if (ctx && ctx->MessageCount()) {
    desc.push_back(u'\n');
    desc += ctx->Join(u"- ", u"\n");
  }
  throw StrellComponent::Exit(ErrCls::Strell, code, desc.AsSeq());
}

// Has no normal return: quanta other than QtError are dropped and the wait starts again, until an
// error is rethrown as RelayedExit or the wait itself throws.
void StrellRelayNextError(StrellComponent& self, InPort* errorIn) {
  for (;;) {
    RefPtr<Quantum> q = self.GetController()->WaitQuantum(&errorIn, 1);
    if (QtError* e = q.DynCast<QtError>()) throw StrellComponent::RelayedExit{RefPtr<QtError>(e)};
  }
}

// The port count taken here marks where the data in-ports begin: in-ports registered afterwards,
// such as those of a subclass, are treated as data.
StrellMultiplexer::StrellMultiplexer(int32_t groupQuanta, int32_t mergeBytes)
    : m_errorIn(this),
      m_eofIn(this),
      m_framesOut(this),
      m_eofOut(this),
      m_groupQuanta(groupQuanta),
      m_mergeBytes(mergeBytes),
      m_firstDataInPort(GetInPorts().size()) {}

StrellMultiplexer::~StrellMultiplexer() {}

void StrellMultiplexer::SetUpChildren() { GiveDataInPortsByteRoom(); }

// Small quanta queue up to a group's worth of bytes, not 3 at a time, so
// that one frame QtBytes (and one write) carries many of them. Set while the
// component is added, before anything is put to it.
void StrellMultiplexer::GiveDataInPortsByteRoom() {
  const datavect<InPort*>& all = GetInPorts();
  for (uint64_t i = m_firstDataInPort; i < all.size(); ++i) all[i]->SetByteRoom(kGroupLimit);
}

void StrellMultiplexer::Run() {
  StrellCtlST* ctl = GetController();
  const datavect<InPort*>& all = GetInPorts();
  InPort* bytesPort = nullptr;
  // Merging needs an in-port whose type is exactly QtBytes; the first one found is used, and
  // having none is an error of the setup.
  if (m_mergeBytes == 1) {
    for (uint64_t i = m_firstDataInPort; i < all.size(); ++i) {
      if (CompareSeq(all[i]->GetTypeName(), QtBytes::QtTypeId(), SeqCmpBinary) == 0) {
        bytesPort = all[i];
        break;
      }
    }
    KRO_ENSURE(nullptr != bytesPort, "StrellMultiplexer::Run");
  }
  GiveDataInPortsByteRoom();  // for a subclass whose SetUpChildren does not call ours
  // The bytes port stays out of the group, so its quanta are taken only by the merging path.
  // Without merging, bytesPort is null and all data in-ports are grouped.
  datavect<InPort*> group;
  for (uint64_t i = m_firstDataInPort; i < all.size(); ++i)
    if (all[i] != bytesPort) group.push_back(all[i]);
  datavect<InPort*> ins(all);

  RefPtr<QtEof> pendingEof;
  for (;;) {
    uint64_t index = kNoQuantum;
    // Once the end of stream is known the loop must not block: it takes what is still queued and
    // stops at the first empty answer.
    RefPtr<Quantum> q = pendingEof ? ctl->GetQuantum(ins.data(), ins.size(), &index)
                                   : ctl->WaitQuantum(ins.data(), ins.size(), &index);
    if (pendingEof && !q) break;
    // If no port was reported, index is still kNoQuantum and from becomes null instead of reading
    // past the list.
    InPort* from = index < ins.size() ? ins[index] : nullptr;
    if (from == &m_errorIn || from == &m_eofIn || !q) {
      if (QtError* e = q.DynCast<QtError>()) throw RelayedExit{RefPtr<QtError>(e)};
      QtEof* eof = q.DynCast<QtEof>();
      if (!eof) throw Exit(ErrCls::Strell, 0, u"StrellMultiplexer::Run: Unexpected quantum type");
      // The error in-port is left out of the removal below, so a failure can still come in while
      // the queues drain and after the QtEof has gone out.
      pendingEof = eof;
      // Nothing new may come in; what is queued is still sent.
      for (uint64_t i = 0; i < all.size(); ++i)
        if (all[i] != &m_errorIn) ctl->RemoveInPort(all[i]);
      continue;
    }
    if (from == bytesPort)
      MergeEncodeBytes(static_cast<RefPtr<Quantum>&&>(q), bytesPort);
    else if (m_groupQuanta == 1)
      GroupEncodeQuanta(static_cast<RefPtr<Quantum>&&>(q), group);
    else
      SendQuantum(static_cast<RefPtr<Quantum>&&>(q));
  }
  PutQuantum(m_eofOut, pendingEof);
  // While an error source is still linked, the component stays alive to relay its error, so Run
  // does not return normally in that case.
  if (ctl->IsLinked(static_cast<const InPort*>(&m_errorIn))) StrellRelayNextError(*this, &m_errorIn);
}

void StrellMultiplexer::SendQuantum(RefPtr<Quantum> q) {
  RefPtr<QtBytes> frame(new QtBytes);
  EncodeQuantumT(q, frame->GetWritable());
  PutQuantum(m_framesOut, frame);
}

void StrellMultiplexer::EncodeQuantumT(const RefPtr<Quantum>& q, datavect<unsigned char>& out) {
  const QuantumS* qs = q ? q->AsSerializable() : nullptr;
  if (!qs)
    throw Exit(ErrCls::Strell, 0, u"StrellMultiplexer::EncodeQuantumT: Received a non-serializable quantum");
  // The 8 covers two 4-byte words, the frame size and the length of the type name.
  EmptyAndReserve(out, qs->GetTypeId().size() + qs->Footprint() + 8);
  AppendFrame(*qs, out, kQuantumTexts);
}

// The variant that reports failure by its result. On false, out may hold part of a frame and must
// not be sent.
bool StrellMultiplexer::EncodeQuantum(const RefPtr<Quantum>& q, datavect<unsigned char>& out) {
  try {
    EncodeQuantumT(q, out);
  } catch (const Exit&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Joins all blocks into the body of a single QtBytes frame, so the receiver sees one block. The
// total must equal the sum of the block sizes, because it is written ahead of the bytes.
void StrellMultiplexer::EncodeBytesT(const RefPtrConstVect<QtBytes>& list, uint64_t total,
                                     datavect<unsigned char>& out) {
  // 7 is the length of the name "QtBytes" and 12 is three 4-byte words: frame size, name length
  // and inner size. A total of 100 gives 119.
  const uint64_t frameSize = 7 + total + 12;
  if (frameSize > 0xFFFFFFFFull)
    throw Exit(ErrCls::Strell, 0, u"StrellMultiplexer::EncodeBytesT: QtBytes to encode too big");
  EmptyAndReserve(out, frameSize);
  BvectEncodeContext ctx(&out);
  if (!EncodeWord32(ctx, static_cast<uint32_t>(frameSize)).ok)
    StrellExitWithMessages(u"StrellMultiplexer::EncodeBytesT: Error encoding packet size", &ctx);
  if (!EncodeString(ctx, QtBytes::QtTypeId()).ok)
    StrellExitWithMessages(u"StrellMultiplexer::EncodeBytesT: Error encoding type ID", &ctx);
  if (!EncodeWord32(ctx, static_cast<uint32_t>(total)).ok)
    StrellExitWithMessages(u"StrellMultiplexer::EncodeBytesT: Error encoding inner size", &ctx);
  for (uint64_t i = 0; i < list.size(); ++i) {
    const SeqPtr<unsigned char> data = list[i]->GetData();
    if (!EncodeBytes(ctx, data.data(), data.size()).ok)
      StrellExitWithMessages(u"StrellMultiplexer::EncodeBytesT: Error encoding bytes", &ctx);
  }
}

namespace {

// The QtBytes payload that a frame carries by reference, if q is one of at
// least kByReference bytes (a QtBytesPieces always). Such a frame is named
// "QtBytes", so a quantum of another name (a log record) is no candidate
// and needs no cast.
const QtBytes* LargeBytes(const QuantumS& q) {
  if (CompareSeq(q.GetTypeId(), QtBytes::QtTypeId(), SeqCmpBinary) != 0) return nullptr;
  const QtBytes* b = FastDynCast<const QtBytes>(&q);
  if (!b) return nullptr;
  if (const QtBytesPieces* p = b->AsPieces()) return p;
  // A smaller block yields null and is copied into the shared buffer like other quanta.
  return b->GetData().size() >= StrellMultiplexer::kByReference ? b : nullptr;
}

}  // namespace

// Ends the buffer cur with the frame head and queues it, then queues the payload itself uncopied.
// For a small quantum A, large bytes B and a small C, the parts are A's frame with B's head, B's
// payload, and C's frame. On return cur is null unless a tail was started in it.
void StrellMultiplexer::AppendFrameByReference(const QtBytes& b, RefPtr<QtBytes>& cur) {
  const QtBytesPieces* pieces = b.AsPieces();
  // For pieces, this size must match head, body and tail together, as those are the bytes that
  // follow the length.
  const uint64_t payload = pieces ? pieces->Size() : b.GetData().size();
  if (!cur) cur = RefPtr<QtBytes>(new QtBytes);
  // Frame size, type name, payload length: what QtBytes::Encode would put
  // in front of the bytes.
  const uint64_t frameSize = 4 + 4 + QtBytes::QtTypeId().size() + 4 + payload;
  if (frameSize > 0xFFFFFFFFull)
    throw Exit(ErrCls::Strell, 0, u"StrellMultiplexer::GroupEncodeQuanta: Encoded quantum too big");
  {
    BvectEncodeContext ctx(&cur->GetWritable());
    if (!EncodeWord32(ctx, static_cast<uint32_t>(frameSize)).ok)
      StrellExitWithMessages(u"StrellMultiplexer::GroupEncodeQuanta: Error encoding packet size", &ctx);
    if (!EncodeString(ctx, QtBytes::QtTypeId()).ok)
      StrellExitWithMessages(u"StrellMultiplexer::GroupEncodeQuanta: Error encoding type ID", &ctx);
    if (!EncodeWord32(ctx, static_cast<uint32_t>(payload)).ok)
      StrellExitWithMessages(u"StrellMultiplexer::GroupEncodeQuanta: Error encoding data size", &ctx);
    if (pieces && !EncodeBytes(ctx, pieces->Head().data(), pieces->Head().size()).ok)
      StrellExitWithMessages(u"StrellMultiplexer::GroupEncodeQuanta: Error encoding data", &ctx);
  }
  if (m_frameParts.push_back(cur.Get())) throw std::bad_alloc();
  cur.Reset();  // a new buffer only where more frame bytes follow
  RefPtr<QtBytes> body;
  if (!pieces) {
    // The received object itself goes downstream, so its bytes must not change after this.
    body = RefPtr<QtBytes>(const_cast<QtBytes*>(&b));
  } else if (pieces->Body() && !pieces->Body()->GetData().empty()) {
    body = pieces->Body();
  }
  if (body && m_frameParts.push_back(body.Get())) throw std::bad_alloc();
  if (pieces && !pieces->Tail().empty()) {
    // The tail opens the next buffer, and frames that follow are appended behind it.
    cur = RefPtr<QtBytes>(new QtBytes);
    if (cur->GetWritable().append(pieces->Tail().data(), pieces->Tail().size())) throw std::bad_alloc();
  }
}

// Works in two passes: first it collects quanta without waiting, then it encodes them all. Nothing
// is put out until the whole group is encoded, so a failure sends none of it.
void StrellMultiplexer::GroupEncodeQuanta(RefPtr<Quantum> first, const datavect<InPort*>& ports) {
  StrellCtlST* ctl = GetController();
  m_groupList.clear();
  m_groupLarge.clear();
  uint64_t estimate = 0;
  RefPtr<Quantum> cur = static_cast<RefPtr<Quantum>&&>(first);
  for (;;) {
    const QuantumS* qs = cur ? cur->AsSerializable() : nullptr;
    if (!qs) {
      m_groupList.clear();
      throw Exit(ErrCls::Strell, 0, u"StrellMultiplexer::GroupEncodeQuanta: Received a non-serializable quantum");
    }
    const QtBytes* large = LargeBytes(*qs);
    // The two lists run in step: entry i of m_groupLarge is null when quantum i is to be copied.
    if (m_groupList.push_back(qs) || m_groupLarge.push_back(large)) throw std::bad_alloc();
    // Large bytes are framed by reference: only their frame head counts.
    estimate += large ? 64 : qs->GetTypeId().size() + qs->Footprint() + 8;
    // Tested after adding, so the first quantum is always taken and the last may carry the group
    // past the limit.
    if (estimate >= kGroupLimit) break;
    cur = ctl->GetQuantum(ports.data(), ports.size());
    if (!cur) break;
  }
  // The frames go into one buffer, except the payloads of large bytes,
  // which follow their frame heads as they are (the writer writes them
  // from their own memory): the byte stream is the same.
  RefPtr<QtBytes> buffer(new QtBytes);
  m_frameParts.clear();
  try {
    if (buffer->GetWritable().reserve(estimate)) throw std::bad_alloc();
    for (uint64_t i = 0; i < m_groupList.size(); ++i) {
      if (const QtBytes* b = m_groupLarge[i]) {
        AppendFrameByReference(*b, buffer);
      } else {
        // No buffer is left after large bytes without a tail, so the next small quantum starts
        // one.
        if (!buffer) buffer = RefPtr<QtBytes>(new QtBytes);
        AppendFrame(*m_groupList[i], buffer->GetWritable(), kQuantaTexts);
      }
    }
  } catch (...) {
    m_groupList.clear();
    m_frameParts.clear();
    throw;
  }
  m_groupList.clear();
  // Holds the frames since the last payload sent by reference; a group ending in such a payload
  // may leave none.
  if (buffer && !buffer->GetData().empty() && m_frameParts.push_back(buffer.Get())) throw std::bad_alloc();
  buffer.Reset();
  for (uint64_t i = 0; i < m_frameParts.size(); ++i) PutQuantum(m_framesOut, RefPtr<QtBytes>(m_frameParts[i]));
  m_frameParts.clear();
}

// Takes the QtBytes already queued on the port, without waiting for more, and copies them into one
// frame.
void StrellMultiplexer::MergeEncodeBytes(RefPtr<Quantum> first, InPort* bytesPort) {
  StrellCtlST* ctl = GetController();
  m_mergeList.clear();
  uint64_t total = 0;
  RefPtr<Quantum> cur = static_cast<RefPtr<Quantum>&&>(first);
  for (;;) {
    const QtBytes* b = cur.DynCast<QtBytes>();
    if (!b) {
      m_mergeList.clear();
      throw Exit(ErrCls::Strell, 0, u"StrellMultiplexer::MergeEncodeBytes: Expecting QtBytes, received other type");
    }
    if (m_mergeList.push_back(b)) throw std::bad_alloc();
    total += b->GetData().size();
    // A total equal to the limit still takes one more block, and the last block may exceed it by
    // its whole size.
    if (total > kMergeLimit) break;
    cur = ctl->GetQuantum(&bytesPort, 1);
    if (!cur) break;
  }
  RefPtr<QtBytes> frame(new QtBytes);
  try {
    EncodeBytesT(m_mergeList, total, frame->GetWritable());
  } catch (...) {
    m_mergeList.clear();
    throw;
  }
  // The bytes are copied by now, so the source blocks are released before the frame goes out.
  m_mergeList.clear();
  PutQuantum(m_framesOut, frame);
}
