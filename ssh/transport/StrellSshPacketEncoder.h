// StrellSshPacketEncoder: writes everything the client sends: the
// obfuscation handshake (when obfuscation is on), the version line, and every
// binary packet, compressed, padded, encrypted and authenticated. Transport
// packets arrive on their own in-port and are taken first; packets of the
// higher layers are taken only from the first NEWKEYS on and not between a
// re-exchange's KEXINIT and its NEWKEYS. Besides encoding it keeps the
// sending sequence number, tells the decoder which global requests await a
// reply, sends IGNORE as a send-based keep-alive, drops no-reply global
// requests that the peer cannot take, allows EXT_INFO only right after the
// first NEWKEYS, asks for a key re-exchange after a byte budget and switches
// keys after its own NEWKEYS.
#pragma once

#include <cstdint>
#include <memory>

#include "framework/StrellComponent.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtBytesCount.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtStr.h"
#include "ssh/messages/QtSshExtInfo.h"
#include "ssh/messages/QtSshKexTrigger.h"
#include "ssh/messages/QtSshKeyMaterial.h"
#include "ssh/messages/QtSshNewCompressState.h"
#include "ssh/messages/QtSshObfsSeed.h"
#include "ssh/messages/QtSshObfuscation.h"
#include "ssh/messages/QtSshOptions.h"
#include "ssh/messages/QtSshOutPacket.h"
#include "ssh/messages/QtSshOutstandingRequest.h"
#include "ssh/messages/QtSshPacketEncoderStatus.h"
#include "ssh/messages/QtSshUserAuthSuccessSent.h"
#include "ssh/transport/SshObfuscator.h"
#include "ssh/transport/SshPacketEncryptor.h"
#include "ssh/transport/StrellSshDebugger.h"

class StrellSshPacketEncoder : public StrellComponent {
 public:
  static constexpr uint64_t kMaxVersionLine = 253;

  // side: 1 when this end is the client.
  explicit StrellSshPacketEncoder(int side);
  ~StrellSshPacketEncoder() override;

  void Run() override;

  AutoInPort<QtSshObfuscation> m_inObfuscation;
  AutoInPort<QtSshObfsSeed> m_inObfsSeed;
  AutoInPort<QtStr> m_inLocalVersion;
  AutoInPort<QtSshOutPacket> m_inTransportPackets;
  AutoInPort<QtSshOutPacket> m_inHigherLayerPackets;
  AutoInPort<QtSshKeyMaterial> m_inKeyMaterial;
  AutoInPort<QtSshOptions> m_inOptions;
  AutoInPort<QtStr> m_inPeerVersion;
  AutoInPort<QtSshNewCompressState> m_inNewCompressState;
  AutoInPort<QtSshExtInfo> m_inExtInfo;

  AutoOutPort<QtBytes> m_outBytes;
  AutoOutPort<QtEof> m_outEof;
  AutoOutPort<QtSshKexTrigger> m_outKexTrigger;
  AutoOutPort<QtSshNewCompressState> m_outNewCompressState;
  AutoOutPort<QtSshOutstandingRequest> m_outOutstandingRequest;
  AutoOutPort<QtSshPacketEncoderStatus> m_outStatus;
  AutoOutPort<QtSshObfsSeed> m_outObfsSeed;
  AutoOutPort<QtBytesCount> m_outBytesCount;
  AutoOutPort<QtSshUserAuthSuccessSent> m_outUserAuthSuccessSent;

 private:
  enum class ExtInfoWindow : uint8_t { BeforeNewKeys, Open, Closed };

  void SendVersionLine();
  // Whether a GLOBAL_REQUEST without want-reply goes out to this peer.
  bool SendNoReplyGlobalRequest();
  // False when the component must end (after DISCONNECT).
  bool EncodePacket(uint8_t type, SeqPtr<unsigned char> data);
  void ApplyNewKeys();
  void PutStatus(bool active);

  int m_side;
  SshPacketEncryptor m_encryptor;
  std::unique_ptr<SshObfuscator> m_obfuscator;
  RefPtr<QtSshOptions> m_options;
  RefPtr<QtSshExtInfo> m_extInfo;
  uint32_t m_seqNr = 0;
  uint64_t m_totalPayload = 0;
  uint64_t m_bytesSinceNewKeys = 0;
  uint64_t m_lastSent = 0;
  bool m_peerKnown = false;
  bool m_peerGlobalRequests = false;
  bool m_reexchangeRequested = true;
  bool m_higherLayersActive = false;
  bool m_extInfoSent = false;
  bool m_wantReply = false;
  bool m_keysSent = false;
  ExtInfoWindow m_extInfoWindow = ExtInfoWindow::BeforeNewKeys;
  SshTraceHooks m_trace;
};
