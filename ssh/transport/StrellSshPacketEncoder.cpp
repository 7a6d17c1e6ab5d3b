#include "ssh/transport/StrellSshPacketEncoder.h"

#include "base/TextConv.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/StrellCtlST.h"
#include "ssh/transport/SshComponentUtil.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/transport/StrellSshPeer.h"

namespace {

constexpr uint8_t kMsgDisconnect = 1, kMsgIgnore = 2, kMsgExtInfo = 7, kMsgNewCompress = 8, kMsgKexInit = 20,
                  kMsgNewKeys = 21, kMsgGlobalRequest = 80;

using SshUtil::Take;
using SshUtil::WaitFor;

}  // namespace

StrellSshPacketEncoder::StrellSshPacketEncoder(int side)
    : m_inObfuscation(this),
      m_inObfsSeed(this),
      m_inLocalVersion(this),
      m_inTransportPackets(this),
      m_inHigherLayerPackets(this),
      m_inKeyMaterial(this),
      m_inOptions(this, QuantaStore::kKeepNewest),
      m_inPeerVersion(this),
      m_inNewCompressState(this),
      m_inExtInfo(this),
      m_outBytes(this),
      m_outEof(this),
      m_outKexTrigger(this),
      m_outNewCompressState(this),
      m_outOutstandingRequest(this),
      m_outStatus(this),
      m_outObfsSeed(this),
      m_outBytesCount(this),
      m_outUserAuthSuccessSent(this),
      m_side(side) {}

StrellSshPacketEncoder::~StrellSshPacketEncoder() = default;

void StrellSshPacketEncoder::Run() {
  StrellCtlST* ctl = GetController();
  m_trace.Attach(ctl);
  RefPtr<QtSshObfuscation> obfs = WaitFor<QtSshObfuscation>(ctl, m_inObfuscation);
  if (obfs && obfs->m_enable) {
    m_obfuscator = std::make_unique<SshObfuscator>(SshObfuscator::kClientToServer, obfs->m_keyword);
    PutQuantum(m_outBytes, m_obfuscator->MakeHandshake());
    RefPtr<QtBytes> seed(new QtBytes);
    seed->GetWritable().assign(m_obfuscator->Seed().data(), SshObfuscator::kSeedSize);
    PutQuantum(m_outObfsSeed, RefPtr<QtSshObfsSeed>(new QtSshObfsSeed(seed)));
  }
  SendVersionLine();
  // Options are taken only if already there, without waiting, so m_options can still be null in
  // the loop; its users test for that.
  if (ctl->HasInput(&m_inOptions)) m_options = Take<QtSshOptions>(ctl, m_inOptions);
  m_lastSent = Now();
  // Starting as true holds back re-exchange triggers during the initial key exchange; the first
  // NEWKEYS clears it.
  m_reexchangeRequested = true;

  for (;;) {
    RefPtr<QtSshOutPacket> packet = Take<QtSshOutPacket>(ctl, m_inTransportPackets);
    bool fromTransport = packet.Get() != nullptr;
    if (!packet && m_higherLayersActive) packet = Take<QtSshOutPacket>(ctl, m_inHigherLayerPackets);
    if (!packet) {
      // Keep-alives begin only once NEWKEYS has been sent. With a timeout of 30000 and the last
      // packet at 100000, an idle pass at 120000 sets the timer for 130000; a packet sent at
      // 125000 moves the next deadline to 155000.
      if (m_keysSent && m_options && m_options->m_sendBasedKeepAliveTimeoutMs) {
        const uint64_t timeout = m_options->m_sendBasedKeepAliveTimeoutMs;
        if (Now() - m_lastSent >= timeout) {
          RefPtr<QtBytes> empty(new QtBytes);
          // An ignore message carries one string, and four bytes are just its length field.
          empty->GetWritable().resize(4);
          packet = RefPtr<QtSshOutPacket>(new QtSshOutPacket(static_cast<SshMsg>(kMsgIgnore), empty));
          fromTransport = true;
        } else {
          ctl->AddTimer(m_lastSent + timeout, TimerType::Soft);
        }
      }
      if (!packet) {
        // The higher-layer port stands last so that a count of 2 leaves it out during a key
        // exchange. Packets queued there would otherwise wake a loop that may not take them.
        InPort* waits[3] = {&m_inTransportPackets, &m_inOptions, &m_inHigherLayerPackets};
        ctl->WaitInPort(waits, m_higherLayersActive ? 3 : 2);
        if (ctl->HasInput(&m_inOptions)) m_options = Take<QtSshOptions>(ctl, m_inOptions);
        continue;
      }
    }

    const uint8_t type = static_cast<uint8_t>(packet->m_type);
    // Numbers from 50 up belong to user authentication and the connection protocol. Coming through
    // the transport port, they would slip past the hold on higher layers during a key exchange.
    if (type >= 50 && fromTransport)
      throw Exit(ErrCls::Strell, 0, u"StrellSshPacketEncoder: higher-layer packets must arrive at higher-layer in-port");
    m_wantReply = false;
    if (type == kMsgNewKeys) {
      m_keysSent = true;
      // EXT_INFO is accepted only as the packet right after the first NEWKEYS. NEWKEYS, EXT_INFO
      // passes; NEWKEYS, IGNORE, EXT_INFO throws, because the IGNORE closes the window, and a
      // later NEWKEYS does not reopen it.
      if (m_extInfoWindow == ExtInfoWindow::BeforeNewKeys) m_extInfoWindow = ExtInfoWindow::Open;
    } else if (type == kMsgExtInfo) {
      if (m_extInfoWindow != ExtInfoWindow::Open)
        throw Exit(ErrCls::Strell, 0, u"StrellSshPacketEncoder: SshMsg.ExtInfo cannot be sent at this time");
      m_extInfoWindow = ExtInfoWindow::Closed;
    } else if (m_extInfoWindow == ExtInfoWindow::Open) {
      m_extInfoWindow = ExtInfoWindow::Closed;
    }
    SeqPtr<unsigned char> data = packet->m_data ? packet->m_data->GetData() : SeqPtr<unsigned char>();
    if (type == kMsgGlobalRequest) {
      StaticDecodeContext dc(data);
      ncstring name;
      if (!DecodeString(dc, name).ok || !DecodeBoolean(dc, m_wantReply).ok)
        throw Exit(ErrCls::Strell, 0, dc.Join(u"- ", u"\n").AsSeq());
      // A request dropped here uses up no sequence number. One that wants a reply is sent
      // regardless of what is known about the peer.
      if (!m_wantReply && !SendNoReplyGlobalRequest()) continue;
    }
    if (!EncodePacket(type, data)) return;
  }
}

void StrellSshPacketEncoder::SendVersionLine() {
  StrellCtlST* ctl = GetController();
  RefPtr<QtStr> version = WaitFor<QtStr>(ctl, m_inLocalVersion);
  ncstring line;
  if (!version || !Utf16ToUtf8(version->AsSeq(), line))
    throw Exit(ErrCls::Strell, 0, u"StrellSshPacketEncoder: error converting version string to UTF-8");
  if (line.size() < 4 || line[0] != 'S' || line[1] != 'S' || line[2] != 'H' || line[3] != '-')
    throw Exit(ErrCls::Strell, uint32_t(StrellErr::InvalidInput), u"StrellSshPacketEncoder: invalid version string format");
  if (line.size() > kMaxVersionLine)
    throw Exit(ErrCls::Strell, uint32_t(StrellErr::InvalidInput),
               u"StrellSshPacketEncoder: maximum length of outgoing version string is 253 characters");
  // The peer ends the version line at a line feed, so one inside the text would cut it short.
  for (uint64_t i = 0; i < line.size(); ++i)
    if (line[i] == '\r' || line[i] == '\n')
      throw Exit(ErrCls::Strell, uint32_t(StrellErr::InvalidInput),
                 u"StrellSshPacketEncoder: CR and LF not allowed in outgoing version string");
  if (m_trace.Wants(StrellSshDebugger::kVersionStringOut))
    m_trace.debugger->VersionStringOut(
        SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(line.data()), line.size()));
  RefPtr<QtBytes> out(new QtBytes);
  datavect<unsigned char>& b = out->GetWritable();
  b.assign(reinterpret_cast<const unsigned char*>(line.data()), line.size());
  b.push_back('\r');
  b.push_back('\n');
  if (m_obfuscator) m_obfuscator->Process(b.p_, b.size());
  PutQuantum(m_outBytes, out);
}

// Decides whether a global request without a reply may go out. The peer's extension info counts
// first, then an explicit option, and last what its version string reveals; until that string has
// arrived, the answer is no.
bool StrellSshPacketEncoder::SendNoReplyGlobalRequest() {
  StrellCtlST* ctl = GetController();
  while (RefPtr<QtSshExtInfo> e = Take<QtSshExtInfo>(ctl, m_inExtInfo)) m_extInfo = e;
  if (m_extInfo && m_extInfo->m_globalRequestsOk) return true;
  if (ctl->HasInput(&m_inOptions)) m_options = Take<QtSshOptions>(ctl, m_inOptions);
  if (m_options && m_options->m_globalRequests != SshGlobalRequests::AutoDetect)
    return m_options->m_globalRequests != SshGlobalRequests::Unsupported;
  if (RefPtr<QtStr> peer = Take<QtStr>(ctl, m_inPeerVersion)) {
    m_peerKnown = true;
    m_peerGlobalRequests = StrellSsh::RemoteGlobalRequestCapable(m_side, StrellSsh::IdentifyPeer(peer));
  }
  return m_peerKnown && m_peerGlobalRequests;
}

bool StrellSshPacketEncoder::EncodePacket(uint8_t type, SeqPtr<unsigned char> data) {
  StrellCtlST* ctl = GetController();
  if (m_trace.Wants(StrellSshDebugger::kPacketOut)) m_trace.debugger->PacketOut(m_seqNr, type, data);
  // The extra byte is the message number, which is not part of data.
  m_totalPayload += data.size() + 1;
  if (ctl->IsLinked(&m_outBytesCount)) PutQuantum(m_outBytesCount, RefPtr<QtBytesCount>(new QtBytesCount(m_totalPayload)));

  RefPtr<QtBytes> out(new QtBytes);
  uint64_t n = 0;
  try {
    n = m_encryptor.BuildPacket(m_obfuscator.get(), m_seqNr, type, data, *out.Get());
  } catch (const SshPacketEncryptor::PaddingTooLarge&) {
    throw Exit(ErrCls::Strell, uint32_t(StrellErr::InvalidInput), u"StrellSshPacketEncoder: MinPadLen is too large: 8");
  }
  m_bytesSinceNewKeys += m_encryptor.Params().lengthSeparate ? n : n + 4;
  PutQuantum(m_outBytes, out);
  m_lastSent = Now();
  // Must come before the increment: the number recorded is the one this packet was sent under,
  // which an UNIMPLEMENTED answer would quote.
  if (m_wantReply)
    PutQuantum(m_outOutstandingRequest, RefPtr<QtSshOutstandingRequest>(new QtSshOutstandingRequest(m_seqNr)));
  ++m_seqNr;
  // Asks once per set of keys. With a budget of 1000, packets bringing the count to 600 and then
  // 1100 cause one trigger at 1100, and no more until NEWKEYS resets count and flag.
  if (!m_reexchangeRequested && m_options && m_options->m_enableStartReexchange &&
      m_bytesSinceNewKeys >= m_options->m_reexchangeMaxBytes) {
    PutQuantum(m_outKexTrigger, RefPtr<QtSshKexTrigger>(new QtSshKexTrigger));
    m_reexchangeRequested = true;
  }

  switch (type) {
    case kMsgKexInit:
      m_higherLayersActive = false;
      PutStatus(false);
      break;
    case kMsgNewKeys:
      m_higherLayersActive = true;
      PutStatus(true);
      m_bytesSinceNewKeys = 0;
      m_reexchangeRequested = false;
      ApplyNewKeys();
      break;
    case kMsgExtInfo:
      m_extInfoSent = true;
      break;
    case kMsgNewCompress:
      // Compression switches only if EXT_INFO was sent before, and once for it. A null algorithm
      // leaves compression as it is, while an empty one means that negotiation found none and ends
      // the connection.
      if (m_extInfoSent) {
        m_extInfoSent = false;
        RefPtr<QtSshNewCompressState> s = WaitFor<QtSshNewCompressState>(ctl, m_inNewCompressState);
        if (s && s->m_newCompressAlg) {
          if (s->m_newCompressAlg->empty())
            throw Exit(ErrCls::LocalSshDisconn, uint32_t(SshDisconnectReason::CompressionError),
                       u"StrellSshPacketEncoder: delayed compression is in effect, but no compatible compression "
                       u"algorithms were negotiated");
          m_encryptor.SetCompression(s->m_newCompressAlg->AsSeq());
          PutQuantum(m_outNewCompressState, s);
        }
      }
      break;
    case kMsgDisconnect:
      PutQuantum(m_outEof, RefPtr<QtEof>(new QtEof));
      return false;
    default:
      break;
  }
  return true;
}

// Waits for the key material, so no further packet is encoded until the new keys are in.
void StrellSshPacketEncoder::ApplyNewKeys() {
  RefPtr<QtSshKeyMaterial> k = WaitFor<QtSshKeyMaterial>(GetController(), m_inKeyMaterial);
  SshUtil::ApplyKeyMaterial(m_encryptor, *k.Get());
  // The number was already advanced past NEWKEYS, so under strict key exchange the next packet is
  // number 0.
  if (k->m_kexStrict) m_seqNr = 0;
  m_obfuscator.reset();
}

void StrellSshPacketEncoder::PutStatus(bool active) {
  PutQuantum(m_outStatus, RefPtr<QtSshPacketEncoderStatus>(new QtSshPacketEncoderStatus(active)));
}
