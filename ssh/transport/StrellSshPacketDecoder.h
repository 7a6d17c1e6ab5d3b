// StrellSshPacketDecoder: reads the byte stream that the server sends. It
// collects the server's version line (skipping the lines before it) and has
// it verified, then decrypts, checks and decompresses every binary packet
// and hands it on as a QtSshInPacket on one of three out-ports by message
// number (transport, user authentication, connection). On the way it keeps
// the receiving sequence number, enforces what the initial key exchange
// allows (strict key exchange included), switches to new keys after each
// NEWKEYS, asks for a key re-exchange after a byte budget, turns an
// UNIMPLEMENTED answer to a global request into that request's
// REQUEST_FAILURE, runs the receive-based keep-alive and the unresponsiveness
// time-out, and, with protocol obfuscation on, removes the obfuscation stream
// until the server's first NEWKEYS and detects servers that answer in plain.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "base/basic_ncstring.h"
#include "framework/BytesQueue.h"
#include "framework/StrellComponent.h"
#include "framework/StrellErrorHelper.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtBytesCount.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtStr.h"
#include "ssh/messages/QtSshExtInfo.h"
#include "ssh/messages/QtSshInPacket.h"
#include "ssh/messages/QtSshKexStart.h"
#include "ssh/messages/QtSshKexTrigger.h"
#include "ssh/messages/QtSshKeyMaterial.h"
#include "ssh/messages/QtSshNewCompressState.h"
#include "ssh/messages/QtSshObfsSeed.h"
#include "ssh/messages/QtSshObfsStatus.h"
#include "ssh/messages/QtSshObfuscation.h"
#include "ssh/messages/QtSshOptions.h"
#include "ssh/messages/QtSshOutstandingRequest.h"
#include "ssh/messages/QtSshRecvBasedKeepAliveTrigger.h"
#include "ssh/messages/QtSshUserAuthSuccess.h"
#include "ssh/messages/QtSshVersionVerify.h"
#include "ssh/transport/SshArrivalClock.h"
#include "ssh/transport/SshObfuscator.h"
#include "ssh/transport/SshPacketDecryptor.h"
#include "ssh/transport/StrellSshDebugger.h"

// Names the codes of the SSH disconnect classes (decided locally, sent by
// the peer) in error texts.
class SshDisconnectHelper : public StrellErrorHelper::Node {
 public:
  SeqPtr<WCHAR> GetClassName(uint32_t errCls) const override;
  SeqPtr<WCHAR> GetCodeName(uint64_t code) const override;
  static const SshDisconnectHelper& Instance();
};

// Names the channel-open failure reasons in error texts.
class SshChnOpenHelper : public StrellErrorHelper::Node {
 public:
  SeqPtr<WCHAR> GetClassName(uint32_t errCls) const override;
  SeqPtr<WCHAR> GetCodeName(uint64_t code) const override;
  static const SshChnOpenHelper& Instance();
};

class StrellSshPacketDecoder : public StrellComponent {
 public:
  // Told after each arrival of bytes how much of a long packet is in (0
  // when none is on its way; null: nobody watches).
  RefPtr<SshArrivalClock> m_arrivalClock;
  // The longest version line (and line before it) accepted, in bytes.
  static constexpr uint64_t kMaxVersionLine = 1000;
  // The most lines a server may send before its version line.
  static constexpr uint64_t kMaxLinesBeforeVersion = 1024;
  // How long after its last bytes a server that answered in plain is given
  // before obfuscation is reported as missing.
  static constexpr uint64_t kPlainVersionGraceMs = 3000;

  enum LineResult : int { kLineAccepted = 0, kLineContinue = 1, kLineTooLong = 2 };
  // One received byte of the line collection: CR is ignored, LF ends the
  // line (accepted when it starts with "SSH-", else the line is dropped),
  // other bytes are appended up to kMaxVersionLine.
  static LineResult CollectVersionLine(basic_ncstring<char>& line, unsigned char byte);

  // side: 1 when this end is the client.
  explicit StrellSshPacketDecoder(int side);
  ~StrellSshPacketDecoder() override;

  void Run() override;

  AutoInPort<QtSshObfuscation> m_inObfuscation;
  AutoInPort<QtSshObfsSeed> m_inObfsSeed;
  AutoInPort<QtBytes> m_inBytes;
  AutoInPort<QtEof> m_inEof;
  AutoInPort<QtSshKeyMaterial> m_inKeyMaterial;
  AutoInPort<QtSshKexStart> m_inKexStart;
  AutoInPort<QtSshOptions> m_inOptions;
  AutoInPort<QtSshOutstandingRequest> m_inOutstandingRequest;
  AutoInPort<QtSshNewCompressState> m_inNewCompressState;
  AutoInPort<QtSshExtInfo> m_inExtInfo;
  AutoInPort<QtSshUserAuthSuccess> m_inUserAuthSuccess;

  AutoOutPort<QtStr> m_outPeerVersion;
  AutoOutPort<QtSshVersionVerify> m_outVersionVerify;
  AutoOutPort<QtSshInPacket> m_outTransportPackets;
  AutoOutPort<QtSshInPacket> m_outUserAuthPackets;
  AutoOutPort<QtSshInPacket> m_outConnectionPackets;
  AutoOutPort<QtEof> m_outEof;
  AutoOutPort<QtSshKexTrigger> m_outKexTrigger;
  AutoOutPort<QtSshNewCompressState> m_outNewCompressState;
  AutoOutPort<QtSshRecvBasedKeepAliveTrigger> m_outKeepAliveTrigger;
  AutoOutPort<QtSshObfsStatus> m_outObfsStatus;
  AutoOutPort<QtSshObfsSeed> m_outObfsSeed;
  AutoOutPort<QtBytesCount> m_outBytesCount;

 private:
  enum class Phase : uint8_t { VersionLine, PacketStart, FirstBlock, Rest };

  // Watches the raw bytes for a plain SSH version line while the stream is
  // obfuscated: 0 undecided, 1 a plain version line, 2 a line too long.
  struct PlainVersionDetector {
    PlainVersionDetector() { m_line.reserve(129); }
    void Feed(unsigned char byte);
    uint8_t m_result = 0;
    basic_ncstring<char> m_line;
  };

  struct OutstandingRequest {
    uint32_t m_seqNr;
    bool m_unimplemented;
  };

  // Consumes queued bytes until more are needed.
  void RunStream();
  // Version phase; true once the line has been accepted and verified.
  bool ReadVersionLine();
  void AcceptVersionLine();
  // Packet phases; true when a packet was completed.
  bool ReadPacket();
  // Queues a received block, noting whether a packet may be decrypted in
  // it.
  void QueueBlock(RefPtr<QtBytes> block);
  // Takes n bytes off the front of the stream.
  void Consume(uint64_t n);
  // Checks and decrypts the next need bytes of the stream (a whole packet
  // with its MAC) into a plain packet: at *at in *plain, of the size
  // returned. Consumes nothing.
  uint64_t DecryptPacket(uint64_t need, RefPtr<QtBytes>* plain, uint64_t* at);
  void ProcessPacket(const RefPtr<QtBytes>& plain, SeqPtr<unsigned char> bytes, uint32_t t);
  void Produce(const RefPtr<QtSshInPacket>& packet);
  void ProduceSyntheticReplies();
  void CheckInitialKex(const QtSshInPacket& packet);
  void ApplyNewKeys();
  // Before each wait: both may set the timer or end the component.
  void ObfuscationCheck(bool eofArrived);
  void KeepAliveCheck();
  bool PeerTakesGlobalRequests();

  int m_side;
  BytesQueue m_queue;
  // The blocks in m_queue, in the same order, with the bytes each shows;
  // own is set for a block that nobody else held when it came and that is
  // writable: a packet that lies in it whole, where the block is not much
  // larger than the packet, is decrypted where it lies (nobody can see the
  // bytes change, and the views of its plaintext keep little else alive).
  // m_blockOffset bytes of the front block are consumed.
  struct QueuedBlock {
    RefPtr<QtBytes> own;
    uint64_t size;
    uint64_t capacity;
  };
  std::deque<QueuedBlock> m_blocks;
  uint64_t m_blockOffset = 0;
  Phase m_phase = Phase::VersionLine;
  basic_ncstring<char> m_line;
  uint64_t m_linesSkipped = 0;
  uint32_t m_peekSize = 4;
  uint32_t m_packetLength = 0;
  uint32_t m_seqNr = 0;
  uint64_t m_bytesSinceNewKeys = 0;
  uint64_t m_totalPayload = 0;
  bool m_reexchangeRequested = true;
  bool m_initialKexDone = false;
  bool m_extInfoReceived = false;
  bool m_userAuthSucceeded = false;
  bool m_keepAliveSent = false;
  bool m_versionAccepted = false;
  bool m_peerGlobalRequests = false;
  bool m_newKeysPending = false;
  uint64_t m_lastReceived = 0;
  RefPtr<QtSshOptions> m_options;
  RefPtr<QtSshExtInfo> m_extInfo;
  std::deque<OutstandingRequest> m_outstanding;
  SshPacketDecryptor m_decryptor;
  std::unique_ptr<SshObfuscator> m_obfuscator;
  std::unique_ptr<PlainVersionDetector> m_detector;
  RefPtr<QtSshRecvBasedKeepAliveTrigger> m_keepAliveTrigger;
  SshTraceHooks m_trace;
};
