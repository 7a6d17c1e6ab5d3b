/*
 * Turns the received byte stream into SSH messages. The version line is read first and verified
 * through a request to another component; after that each packet has its length peeked, is
 * decrypted, checked and decompressed, and goes to the transport, user authentication or
 * connection port by its message number. Run drives this, and m_phase remembers how far the stream
 * was read, so that decoding can stop for lack of bytes and go on when more arrive. New keys take
 * effect between two packets. Before each wait, timers for a silent or wrongly configured peer are
 * checked.
 */
#include "ssh/transport/StrellSshPacketDecoder.h"

#include "platform/Time.h"

#include <cstring>

#include "base/Ensure.h"
#include "base/TextConv.h"
#include "framework/QtOutPort.h"
#include "framework/StrellCtlST.h"
#include "platform/Heap.h"
#include "ssh/transport/SshComponentUtil.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/transport/StrellSshPeer.h"

namespace {

constexpr uint8_t kMsgDisconnect = 1, kMsgIgnore = 2, kMsgUnimplemented = 3, kMsgExtInfo = 7, kMsgKexInit = 20,
                  kMsgNewKeys = 21, kMsgUserAuthSuccess = 52, kMsgRequestSuccess = 81, kMsgRequestFailure = 82;

using SshUtil::Take;
using SshUtil::WaitFor;

}  // namespace

// --- error helper nodes ------------------------------------------------------

SeqPtr<WCHAR> SshDisconnectHelper::GetClassName(uint32_t errCls) const {
  // The empty sequence at the end stands for an error class that this node doesn't know.
  if (errCls == uint32_t(ErrCls::LocalSshDisconn)) return u"ErrCls.LocalSshDisconn";
  if (errCls == uint32_t(ErrCls::RemoteSshDisconn)) return u"ErrCls.RemoteSshDisconn";
  return SeqPtr<WCHAR>();
}

SeqPtr<WCHAR> SshDisconnectHelper::GetCodeName(uint64_t code) const {
  // Reason codes are 32 bits wide. Without the range check the cast would cut 0x100000002 down to
  // 2 and return the name of a different reason.
  return code > 0xFFFFFFFFull ? SeqPtr<WCHAR>() : SshDisconnectReasonName(static_cast<uint32_t>(code));
}

const SshDisconnectHelper& SshDisconnectHelper::Instance() {
  static const SshDisconnectHelper node;
  return node;
}

SeqPtr<WCHAR> SshChnOpenHelper::GetClassName(uint32_t errCls) const {
  return errCls == uint32_t(ErrCls::SshChnOpen) ? SeqPtr<WCHAR>(u"ErrCls.SshChnOpen") : SeqPtr<WCHAR>();
}

SeqPtr<WCHAR> SshChnOpenHelper::GetCodeName(uint64_t code) const {
  return code > 0xFFFFFFFFull ? SeqPtr<WCHAR>() : SshChannelOpenName(static_cast<uint32_t>(code));
}

const SshChnOpenHelper& SshChnOpenHelper::Instance() {
  static const SshChnOpenHelper node;
  return node;
}

// --- line collection ---------------------------------------------------------

StrellSshPacketDecoder::LineResult StrellSshPacketDecoder::CollectVersionLine(basic_ncstring<char>& line,
                                                                              unsigned char byte) {
  // A carriage return is dropped wherever it stands, so lines ending in CR LF and in LF alone give
  // the same text, and it does not count towards the length limit.
  if (byte == '\r') return kLineContinue;
  if (byte != '\n') {
    if (line.size() >= kMaxVersionLine) return kLineTooLong;
    line.push_back(static_cast<char>(byte));
    return kLineContinue;
  }
  // SSH lets a server send other lines before its version. "Welcome" is cleared here and
  // collecting goes on, while "SSH-2.0-x" is accepted and left in the line for the caller, without
  // its line end.
  if (line.size() >= 4 && line[0] == 'S' && line[1] == 'S' && line[2] == 'H' && line[3] == '-') return kLineAccepted;
  line.clear();
  return kLineContinue;
}

// Runs the same line collection over the raw bytes to notice a server that answers in plain text.
// The first outcome is final: 1 for a plain version line, 2 for a line that grew too long; 0 means
// undecided.
void StrellSshPacketDecoder::PlainVersionDetector::Feed(unsigned char byte) {
  if (m_result) return;
  LineResult r = CollectVersionLine(m_line, byte);
  if (r == kLineContinue) return;
  m_result = r == kLineAccepted ? 1 : 2;
  m_line.clear();
}

// --- component ---------------------------------------------------------------

StrellSshPacketDecoder::StrellSshPacketDecoder(int side)
    : m_inObfuscation(this),
      m_inObfsSeed(this),
      m_inBytes(this),
      m_inEof(this),
      m_inKeyMaterial(this),
      m_inKexStart(this),
      m_inOptions(this, QuantaStore::kKeepNewest),
      m_inOutstandingRequest(this),
      m_inNewCompressState(this),
      m_inExtInfo(this),
      m_inUserAuthSuccess(this),
      m_outPeerVersion(this),
      m_outVersionVerify(this),
      m_outTransportPackets(this),
      m_outUserAuthPackets(this),
      m_outConnectionPackets(this),
      m_outEof(this),
      m_outKexTrigger(this),
      m_outNewCompressState(this),
      m_outKeepAliveTrigger(this),
      m_outObfsStatus(this),
      m_outObfsSeed(this),
      m_outBytesCount(this),
      m_side(side) {
  // The returned references are not needed: the calls make sure that both static nodes are
  // constructed before this component throws an error.
  SshDisconnectHelper::Instance();
  SshChnOpenHelper::Instance();
  m_line.reserve(129);
}

StrellSshPacketDecoder::~StrellSshPacketDecoder() = default;

void StrellSshPacketDecoder::Run() {
  StrellCtlST* ctl = GetController();
  // A connection's packets come and go in buffers of tens of KiB: freed
  // memory stays in the heap, else every few packets the heap's top is
  // given back and taken again (a system call and fresh pages each time).
  plat::KeepLargeBlocks();
  m_trace.Attach(ctl);
  RefPtr<QtSshObfuscation> obfs = WaitFor<QtSshObfuscation>(ctl, m_inObfuscation);
  if (obfs && obfs->m_enable) {
    m_detector = std::make_unique<PlainVersionDetector>();
    m_obfuscator = std::make_unique<SshObfuscator>(SshObfuscator::kServerToClient, obfs->m_keyword);
    // The seed has to be set before the first received byte is processed, so it is waited for
    // before the stream ports are read.
    RefPtr<QtSshObfsSeed> seed = WaitFor<QtSshObfsSeed>(ctl, m_inObfsSeed);
    m_obfuscator->SetSeed(seed->m_seed ? seed->m_seed->GetData() : SeqPtr<unsigned char>());
  }
  m_phase = Phase::VersionLine;
  // The first key exchange counts as already requested, so the byte count can't trigger another
  // one until ApplyNewKeys clears this.
  m_reexchangeRequested = true;
  // Silence is counted from the start until the first bytes arrive: with
  // global requests taken for granted the keep-alive check runs before the
  // server has said anything, and must not find it silent since boot.
  m_lastReceived = Now();

  RefPtr<Quantum> eof;
  for (;;) {
    // Cleared before the ports are read and tested again before the wait: if it was set during the
    // pass, another pass follows instead of a wait.
    ctl->TestAndClearFlag();
    if (ctl->HasInput(&m_inOptions)) m_options = Take<QtSshOptions>(ctl, m_inOptions);
    if (!m_userAuthSucceeded && Take<QtSshUserAuthSuccess>(ctl, m_inUserAuthSuccess)) m_userAuthSucceeded = true;
    // Taken before the stream, so that a reply among the bytes read below finds its request in
    // m_outstanding.
    while (RefPtr<QtSshOutstandingRequest> r = Take<QtSshOutstandingRequest>(ctl, m_inOutstandingRequest))
      m_outstanding.push_back(OutstandingRequest{r->m_sequenceNr, false});

    bool gotBytes = false;
    InPort* streamPorts[2] = {&m_inBytes, &m_inEof};
    uint64_t index = 0;
    while (RefPtr<Quantum> q = ctl->GetQuantum(streamPorts, 2, &index)) {
      // Bytes taken before the end of the stream are still decoded below, since the loop is left
      // only after RunStream.
      if (index == 1) {
        eof = q;
        break;
      }
      RefPtr<QtBytes> b = q.DynCast<QtBytes>();
      if (!b) throw Exit(ErrCls::Strell, 0, u"StrellSshPacketDecoder: unexpected quantum type");
      // Drops the second reference to the block; while q held it, QueueBlock would see the block
      // as shared and could not use it for decrypting in place.
      q.Reset();
      QueueBlock(static_cast<RefPtr<QtBytes>&&>(b));
      gotBytes = true;
    }
    if (gotBytes) {
      m_lastReceived = Now();
      RunStream();
      // Bytes of a long packet still coming in (data on its way) count as
      // arrived before the packet is whole.
      if (m_arrivalClock)
        m_arrivalClock->Note(m_phase == Phase::Rest && m_packetLength >= SshArrivalClock::kLongPacket ? m_queue.Size()
                                                                                                    : 0);
    }
    if (eof) break;
    if (ctl->TestAndClearFlag()) continue;
    ObfuscationCheck(false);
    KeepAliveCheck();
    InPort* waits[4] = {&m_inBytes, &m_inEof, &m_inOptions, &m_inUserAuthSuccess};
    // m_inUserAuthSuccess stands last in the array so that a count of 3 leaves it out once
    // authentication has succeeded.
    ctl->WaitInPort(waits, m_userAuthSucceeded ? 3 : 4);
  }
  // No more bytes can come, so the check is made without its grace time; the end of the stream is
  // passed on after all packets decoded before it.
  ObfuscationCheck(true);
  PutQuantum(m_outEof, eof);
}

// Goes on until the current phase lacks bytes; one call may therefore read the version line and
// several packets behind it.
void StrellSshPacketDecoder::RunStream() {
  for (;;) {
    if (m_phase == Phase::VersionLine) {
      if (!ReadVersionLine()) return;
    } else if (!ReadPacket()) {
      return;
    }
  }
}

bool StrellSshPacketDecoder::ReadVersionLine() {
  while (m_queue.Size()) {
    unsigned char byte = m_queue.Peek(1)[0];
    Consume(1);
    if (m_obfuscator) {
      // The detector has to see the byte first, since Process changes it in place.
      if (m_detector) m_detector->Feed(byte);
      m_obfuscator->Process(&byte, 1);
    }
    LineResult r = CollectVersionLine(m_line, byte);
    if (r == kLineTooLong)
      throw Exit(ErrCls::Strell, uint32_t(StrellErr::ProtocolErr),
                 u"StrellSshPacketDecoder: received version line exceeds maximum length 1000");
    if (r == kLineContinue) {
      // A line feed with kLineContinue means a finished line that was no version line; the number
      // of such lines is bounded as well as their length.
      if (byte == '\n' && ++m_linesSkipped > kMaxLinesBeforeVersion)
        throw Exit(ErrCls::LocalSshDisconn, uint32_t(SshDisconnectReason::ProtocolError),
                   u"StrellSshPacketDecoder: too many lines before the version line");
      continue;
    }
    AcceptVersionLine();
    return true;
  }
  return false;
}

void StrellSshPacketDecoder::AcceptVersionLine() {
  StrellCtlST* ctl = GetController();
  m_detector.reset();
  if (m_trace.Wants(StrellSshDebugger::kVersionStringIn))
    m_trace.debugger->VersionStringIn(
        SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(m_line.data()), m_line.size()));
  ncwstring wide;
  if (!Utf8ToUtf16(m_line.AsSeq(), wide))
    throw Exit(ErrCls::Strell, 0, u"StrellSshPacketDecoder: error converting version string to Unicode");
  m_line.clear();
  RefPtr<QtStr> version(new QtStr(static_cast<ncwstring&&>(wide)));
  m_peerGlobalRequests = StrellSsh::RemoteGlobalRequestCapable(m_side, StrellSsh::IdentifyPeer(version));

  // Ask for verification through two reply ports of our own.
  AutoInPort<QtSshVersionVerified> verifiedIn(this);
  AutoInPort<QtError> errorIn(this);
  RefPtr<QtOutPort<QtSshVersionVerified>> verifiedOut(new QtOutPort<QtSshVersionVerified>);
  RefPtr<QtOutPort<QtError>> errorOut(new QtOutPort<QtError>);
  StrellLinks links;
  links.Add(verifiedOut.Get(), &verifiedIn);
  links.Add(errorOut.Get(), &errorIn);
  ctl->AddLinks(links);
  PutQuantum(m_outVersionVerify, RefPtr<QtSshVersionVerify>(new QtSshVersionVerify(version, verifiedOut, errorOut)));
  InPort* replies[2] = {&verifiedIn, &errorIn};
  // Blocks until the verifier has answered, so no packet is decoded for a version that has not
  // been accepted. An error answer ends the component with that same error.
  RefPtr<Quantum> answer = ctl->WaitQuantum(replies, 2);
  if (RefPtr<QtError> err = answer.DynCast<QtError>()) throw RelayedExit{err};
  ctl->RemoveOutPort(verifiedOut.Get());
  ctl->RemoveOutPort(errorOut.Get());

  PutQuantum(m_outPeerVersion, version);
  // Until user authentication succeeds, this makes KeepAliveCheck use the relaxed timeout.
  m_versionAccepted = true;
  m_phase = Phase::PacketStart;
}

// Returns false when bytes are missing and is called again later. The phases keep what is done:
// once the length is known, m_phase is Rest and PeekLen does not run a second time over the same
// bytes.
bool StrellSshPacketDecoder::ReadPacket() {
  const SshPacket::CipherParams& params = m_decryptor.Params();
  if (m_phase == Phase::PacketStart) {
    m_peekSize = params.peekSize;
    m_phase = Phase::FirstBlock;
  }
  if (m_phase == Phase::FirstBlock) {
    if (m_queue.Size() < m_peekSize) return false;
    uint32_t t = m_decryptor.PeekLen(m_obfuscator.get(), m_seqNr, m_queue.Peek(m_peekSize));
    const SshPacket::LengthBounds b = SshPacket::ReceiveBounds(params);
    // The replacement length below is drawn from this range, so it must not be empty.
    if (b.min > b.max) throw Exit(ErrCls::Strell, 0, u"StrellSshPacketDecoder: minLen too large");
    if (!SshPacket::IsValidLength(t, b, params)) {
      if (params.lengthSeparate) throw Exit(ErrCls::Strell, 0, u"StrellSshPacketDecoder: invalid packet length");
      // Read a packet of some valid length instead, so that the bad length
      // surfaces as an integrity failure and tells an observer nothing.
      t = static_cast<uint32_t>(b.min + params.blockSize * Xe::InstanceRef().GenRandomUpTo((b.max - b.min) / params.blockSize));
    }
    m_packetLength = t;
    m_phase = Phase::Rest;
  }
  // The length field does not count itself or the MAC. A length of 28 with a 32-byte MAC needs 28
  // + 4 + 32 = 64 bytes, of which DecryptPacket returns 32 as plaintext.
  const uint64_t need = uint64_t(m_packetLength) + 4 + params.macSize;
  if (m_queue.Size() < need) return false;
  RefPtr<QtBytes> plain;
  uint64_t at = 0;
  const uint64_t size = DecryptPacket(need, &plain, &at);
  // The queue may let go of the block here; plain holds its own reference, so plaintext that lies
  // in a received block stays valid for ProcessPacket.
  Consume(need);
  const uint32_t t = m_packetLength;
  m_bytesSinceNewKeys += params.lengthSeparate ? t : uint64_t(t) + 4;
  ProcessPacket(plain, SeqPtr<unsigned char>(plain->GetData().data() + at, size), t);
  m_phase = Phase::PacketStart;
  // The bytes after the new-keys message are under the new keys, so they must be in place before
  // the next packet is peeked, but not before this one is finished.
  if (m_newKeysPending) ApplyNewKeys();
  return true;
}

void StrellSshPacketDecoder::QueueBlock(RefPtr<QtBytes> block) {
  const uint64_t size = block->GetData().size();
  // An empty block is left out so that each entry of m_blocks covers at least one byte of the
  // queue.
  if (!size) return;
  // The socket reader lets go of the blocks it sends: such a block is ours
  // alone from here on (nobody can take a new reference but from us).
  const bool own = block->IsWritable() && !block->IsShared();
  const uint64_t capacity = own ? block->GetWritable().capacity() : 0;
  m_queue.Append(block);
  m_blocks.push_back(
      QueuedBlock{own ? static_cast<RefPtr<QtBytes>&&>(block) : RefPtr<QtBytes>(), size, capacity});
}

// Keeps m_blocks in step with m_queue; m_blockOffset is the position of the first unread byte in
// the front block. With blocks of 100 and 50 bytes and an offset of 90, consuming 30 gives 120,
// drops the first block and leaves an offset of 20 in the second.
void StrellSshPacketDecoder::Consume(uint64_t n) {
  m_queue.Skip(n);
  m_blockOffset += n;
  while (!m_blocks.empty() && m_blockOffset >= m_blocks.front().size) {
    m_blockOffset -= m_blocks.front().size;
    m_blocks.pop_front();
  }
}

// Decrypts the packet at the front of the queue in one of three ways, depending on where its bytes
// lie. The plaintext starts at *at within *plain; the returned size includes the length field but
// not the MAC.
uint64_t StrellSshPacketDecoder::DecryptPacket(uint64_t need, RefPtr<QtBytes>* plain, uint64_t* at) {
  const uint64_t plainSize = need - m_decryptor.Params().macSize;
  bool valid = false;
  KRO_ENSURE(!m_blocks.empty(), "StrellSshPacketDecoder::DecryptPacket");
  QueuedBlock& front = m_blocks.front();
  // The block is taken over only if the packet fills at least half its capacity: 40000 bytes may
  // use a block of 65536, 1000 bytes may not. Otherwise a small packet would keep a large block
  // alive.
  if (front.own && front.size - m_blockOffset >= need && front.capacity <= 2 * need) {
    // In the received block itself: the plaintext replaces the ciphertext
    // and is wiped with the block.
    *plain = front.own;
    *at = m_blockOffset;
    valid = m_decryptor.DecryptInPlace(m_obfuscator.get(), m_seqNr, front.own->GetWritable().p_ + *at, need);
  } else if (m_queue.GetBoundSize(0) >= need) {
    // In one block that others may see: into a new buffer, the block
    // unchanged.
    *plain = RefPtr<QtBytes>(new QtBytes);
    *at = 0;
    valid = m_decryptor.Decrypt(m_obfuscator.get(), m_seqNr, m_queue.Peek(need), *plain->Get());
  } else {
    // Across blocks: gathered into a new buffer of our own and decrypted
    // there, so the bytes pass the cache once more, not twice.
    *plain = RefPtr<QtBytes>(new QtBytes);
    *at = 0;
    datavect<unsigned char>& v = (*plain)->GetWritable();
    SshPacket::SetSizeForOverwrite(v, need);
    const uint64_t got = m_queue.CopyFront(need, v.p_);
    KRO_ENSURE(got == need, "StrellSshPacketDecoder::DecryptPacket");
    valid = m_decryptor.DecryptInPlace(m_obfuscator.get(), m_seqNr, v.p_, need);
  }
  // All three ways end in this check, so nothing of the plaintext is used before its integrity is
  // confirmed.
  if (!valid)
    throw Exit(ErrCls::LocalSshDisconn, uint32_t(SshDisconnectReason::MacError),
               u"StrellSshPacketDecoder: received packet integrity check failed");
  return plainSize;
}

// Unpacks one decrypted packet, acts on the message types that concern the decoder itself and
// passes the message on. The bytes are the length field, the padding length, the payload and the
// padding.
void StrellSshPacketDecoder::ProcessPacket(const RefPtr<QtBytes>& plain, SeqPtr<unsigned char> bytes, uint32_t t) {
  StrellCtlST* ctl = GetController();
  // Also guards the reads below: the size is t + 4, so at least 5 bytes mean that t is at least 1
  // and t - 1 can't wrap.
  if (bytes.size() < 5 || SshPacket::Word32At(bytes.data()) != t)
    throw Exit(ErrCls::Strell, 0,
               u"StrellSshPacketDecoder: decrypted packet length does not match previously peeked length");
  const uint32_t padding = bytes[4];
  if (padding > t - 1)
    throw Exit(ErrCls::LocalSshDisconn, uint32_t(SshDisconnectReason::ProtocolError),
               u"StrellSshPacketDecoder: received padding length exceeds packet size");
  // The length covers the padding length byte, the payload and the padding: 28 with a padding of
  // 10 leaves a payload of 17. An empty payload yields no message, but the packet still advances
  // the sequence number.
  const uint64_t payloadSize = t - padding - 1;
  uint8_t type = 0;
  RefPtr<QtBytes> data;
  bool produced = false;
  if (payloadSize) {
    if (bytes.size() < 5 + payloadSize)
      throw Exit(ErrCls::Strell, 0, u"StrellSshPacketDecoder: available data is less than the payload size");
    try {
      produced = m_decryptor.Decompress(plain, uint64_t(bytes.data() - plain->GetData().data()) + 5, payloadSize, type,
                                        data);
    } catch (const SshPacketDecryptor::DecompressError& e) {
      throw Exit(ErrCls::LocalSshDisconn, uint32_t(SshDisconnectReason::CompressionError), e.GetDescription());
    }
  }
  if (produced) {
    const uint64_t dataSize = data->GetData().size();
    if (m_trace.Wants(StrellSshDebugger::kPacketIn)) m_trace.debugger->PacketIn(m_seqNr, type, data->GetData());
    m_totalPayload += dataSize + 1;
    if (ctl->IsLinked(&m_outBytesCount)) PutQuantum(m_outBytesCount, RefPtr<QtBytesCount>(new QtBytesCount(m_totalPayload)));

    bool swallow = false;
    switch (type) {
      case kMsgNewKeys:
        m_inKexStart.Clear();
        // Only noted here; this message still has to be passed on, and ReadPacket calls
        // ApplyNewKeys afterwards.
        m_newKeysPending = true;
        break;
      case kMsgRequestSuccess:
      case kMsgRequestFailure:
        // Replies to global requests carry no number and come in the order of the requests, so
        // this one belongs to the oldest entry.
        if (!m_outstanding.empty()) m_outstanding.pop_front();
        break;
      case kMsgUnimplemented:
        // The message body starts with the sequence number of the rejected packet. If that was one
        // of the outstanding requests, the message is held back and the entry only marked, so that
        // it is answered in its turn by ProduceSyntheticReplies.
        if (!m_outstanding.empty() && dataSize >= 4) {
          const uint32_t rejected = SshPacket::Word32At(data->GetData().data());
          for (OutstandingRequest& r : m_outstanding) {
            if (r.m_seqNr == rejected && !r.m_unimplemented) {
              r.m_unimplemented = true;
              swallow = true;
              break;
            }
          }
        }
        break;
      case kMsgExtInfo:
        m_extInfoReceived = true;
        break;
      case kMsgUserAuthSuccess:
        if (m_extInfoReceived) {
          m_extInfoReceived = false;
          // Delayed compression starts right after this message, so the new state is waited for
          // before the next packet is decoded. A null algorithm leaves decompression as it is; an
          // empty one means that no common algorithm was found.
          RefPtr<QtSshNewCompressState> s = WaitFor<QtSshNewCompressState>(ctl, m_inNewCompressState);
          if (s && s->m_newCompressAlg) {
            if (s->m_newCompressAlg->empty())
              throw Exit(ErrCls::LocalSshDisconn, uint32_t(SshDisconnectReason::CompressionError),
                         u"StrellSshPacketDecoder: delayed compression is in effect, but no compatible compression "
                         u"algorithms were negotiated");
            m_decryptor.SetDecompression(s->m_newCompressAlg->AsSeq());
            PutQuantum(m_outNewCompressState, s);
          }
        }
        break;
      default:
        break;
    }
    if (!swallow) Produce(RefPtr<QtSshInPacket>(new QtSshInPacket(m_seqNr, static_cast<SshMsg>(type), data)));
    // Comes after the real message, which may have removed the entry that held back marked ones.
    ProduceSyntheticReplies();
  }

  ++m_seqNr;
  // Asks once per set of keys: the flag stays set until ApplyNewKeys clears it and restarts the
  // byte count.
  if (!m_reexchangeRequested && m_options && m_options->m_enableStartReexchange &&
      m_bytesSinceNewKeys >= m_options->m_reexchangeMaxBytes) {
    PutQuantum(m_outKexTrigger, RefPtr<QtSshKexTrigger>(new QtSshKexTrigger));
    m_reexchangeRequested = true;
  }
}

void StrellSshPacketDecoder::ApplyNewKeys() {
  m_newKeysPending = false;
  RefPtr<QtSshKeyMaterial> k = WaitFor<QtSshKeyMaterial>(GetController(), m_inKeyMaterial);
  SshUtil::ApplyKeyMaterial(m_decryptor, *k.Get());
  // ProcessPacket has already counted the new-keys packet, so with strict key exchange the next
  // packet gets number 0.
  if (k->m_kexStrict) m_seqNr = 0;
  m_bytesSinceNewKeys = 0;
  m_reexchangeRequested = false;
  m_initialKexDone = true;
  // The extra layer covers only the stream up to the first new keys; from here on PeekLen and the
  // decrypt calls get a null pointer for it.
  m_obfuscator.reset();
  m_detector.reset();
}

// Lets only a short list of message types through until the first new keys are in place. The
// new-keys message is on the list because it is produced before ApplyNewKeys sets
// m_initialKexDone.
void StrellSshPacketDecoder::CheckInitialKex(const QtSshInPacket& packet) {
  if (m_initialKexDone) return;
  const uint8_t type = static_cast<uint8_t>(packet.m_type);
  const bool strict = m_options && m_options->m_requireStrictKex;
  switch (type) {
    case kMsgDisconnect:
    case kMsgNewKeys:
    case 30: case 31: case 32: case 33: case 34:
    case 40: case 41:
      return;
    case kMsgKexInit:
      // The sequence number counts every packet received, so a nonzero one shows that something
      // came before this message.
      if (strict && packet.m_seqNr != 0)
        throw Exit(ErrCls::LocalSshDisconn, uint32_t(SshDisconnectReason::ProtocolError),
                   u"StrellSshPacketDecoder: Received SshMsg.KexInit is not the first received packet");
      return;
    case kMsgIgnore:
      if (!strict) return;
      break;
    default:
      break;
  }
  ncwstring text(u"StrellSshPacketDecoder: Received packet type ");
  text += DescribeSshMsg(type);
  text += u" is not permitted or supported during initial key exchange";
  throw Exit(ErrCls::LocalSshDisconn, uint32_t(SshDisconnectReason::ProtocolError), text.AsSeq());
}

// Routes by the number ranges of the SSH protocol: below 50 transport, 50 to 79 user
// authentication, 80 and above connection. The success message of user authentication goes to two
// ports, as the transport side is told of it too.
void StrellSshPacketDecoder::Produce(const RefPtr<QtSshInPacket>& packet) {
  CheckInitialKex(*packet.Get());
  const uint8_t type = static_cast<uint8_t>(packet->m_type);
  if (type < 50) {
    PutQuantum(m_outTransportPackets, packet);
  } else if (type < 80) {
    if (type == kMsgUserAuthSuccess) PutQuantum(m_outTransportPackets, packet);
    PutQuantum(m_outUserAuthPackets, packet);
  } else {
    m_keepAliveSent = false;
    PutQuantum(m_outConnectionPackets, packet);
  }
}

// Gives a rejected request the failure reply that its sender waits for, but only once it is the
// oldest. If requests 5 and 6 are open and 6 is rejected, its failure follows after the real reply
// to 5, so replies keep the order of the requests.
void StrellSshPacketDecoder::ProduceSyntheticReplies() {
  while (!m_outstanding.empty() && m_outstanding.front().m_unimplemented) {
    Produce(RefPtr<QtSshInPacket>(
        new QtSshInPacket(m_seqNr, static_cast<SshMsg>(kMsgRequestFailure), RefPtrConst<QtBytes>(new QtBytes))));
    m_outstanding.pop_front();
  }
}

// --- checks before each wait -------------------------------------------------

void StrellSshPacketDecoder::ObfuscationCheck(bool eofArrived) {
  if (!m_obfuscator || !m_detector || m_detector->m_result != 1) return;
  if (!eofArrived && Now() - m_lastReceived < kPlainVersionGraceMs) {
    GetController()->AddTimer(m_lastReceived + kPlainVersionGraceMs, TimerType::Soft);
    return;
  }
  throw Exit(ErrCls::Strell, 0,
             u"StrellSshPacketDecoder: SSH protocol obfuscation is not enabled on the server. Please disable "
             u"obfuscation to connect to this server on this port.");
}

// The first source that decides wins: the peer's extension info, then the configured setting, then
// what was derived from its version line. Without options the answer is false, and KeepAliveCheck
// relies on that when it uses m_options unchecked.
bool StrellSshPacketDecoder::PeerTakesGlobalRequests() {
  if (!m_options) return false;
  StrellCtlST* ctl = GetController();
  while (RefPtr<QtSshExtInfo> e = Take<QtSshExtInfo>(ctl, m_inExtInfo)) m_extInfo = e;
  if (m_extInfo && m_extInfo->m_globalRequestsOk) return true;
  if (m_options->m_globalRequests == SshGlobalRequests::Supported) return true;
  if (m_options->m_globalRequests == SshGlobalRequests::Unsupported) return false;
  return m_peerGlobalRequests;
}

void StrellSshPacketDecoder::KeepAliveCheck() {
  if (!PeerTakesGlobalRequests()) return;
  const uint64_t a = !m_userAuthSucceeded && m_versionAccepted ? m_options->m_recvBasedKeepAliveRelaxedTimeoutMs
                                                               : m_options->m_recvBasedKeepAliveTimeoutMs;
  // A timeout of 0 turns off the keep-alive and the unresponsiveness error together.
  if (a == 0) return;
  uint64_t b = m_options->m_recvBasedUnresponsivenessTimeoutMs;
  // With a at 30000 and a configured value of 5000, b becomes 20000: the trigger is sent from 30
  // seconds of silence on, and the session ends at 50.
  if (b < 20000) b = 20000;
  const uint64_t elapsed = Now() - m_lastReceived;
  if (elapsed >= a + b)
    throw Exit(ErrCls::LocalSshDisconn, uint32_t(SshDisconnectReason::ByApplication),
               u"StrellSshPacketDecoder: unresponsiveness timeout");
  if (elapsed >= a) {
    if (!m_keepAliveTrigger) m_keepAliveTrigger = RefPtr<QtSshRecvBasedKeepAliveTrigger>(new QtSshRecvBasedKeepAliveTrigger);
    PutQuantum(m_outKeepAliveTrigger, m_keepAliveTrigger);
    m_keepAliveSent = true;
  }
  // Wakes Run for the next step: at a while no keep-alive is pending, else at a + b, when the
  // error is due.
  GetController()->AddTimer(m_lastReceived + (m_keepAliveSent ? a + b : a), TimerType::Soft);
}
