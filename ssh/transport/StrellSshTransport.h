// StrellSshTransport: the SSH-2 transport layer of one client connection.
//
// It never touches bytes: the packet decoder hands it decoded packets and it
// puts the packets it sends on its packet out-port, which feeds the packet
// buffer and the encoder. Its jobs:
//   - the start-up hand-off: the obfuscation settings and the local version
//     line go to the codec; then it waits for the server's version line;
//   - KEXINIT in both directions and the negotiation of every algorithm;
//   - each key exchange through a "kexHandler" component made by a
//     registered factory; key derivation, NEWKEYS in both directions,
//     strict key exchange with the checks against prefix truncation
//     (CVE-2023-48795), re-exchanges;
//   - EXT_INFO both ways, delayed compression, SERVICE_ACCEPT (after which
//     user-authentication and connection packets bypass it), DISCONNECT,
//     IGNORE, UNIMPLEMENTED and DEBUG from the server.
// It plays the client role only (protocol side 1). It ends only by
// throwing: Exit with class 7 (a local disconnect whose code is the SSH
// disconnect reason), 13 (the server disconnected) or 1 (an internal
// inconsistency), or RelayedExit with the key-exchange handler's error.
#pragma once

#include <cstdint>
#include <vector>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/WException.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "crypto/Xe.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"
#include "framework/quanta/QtStr.h"
#include "ssh/messages/QtSshAlgs.h"
#include "ssh/messages/QtSshDebug.h"
#include "ssh/messages/QtSshExtInfo.h"
#include "ssh/messages/QtSshExtensions.h"
#include "ssh/messages/QtSshHostKeyAlgs.h"
#include "ssh/messages/QtSshInKexDone.h"
#include "ssh/messages/QtSshInPacket.h"
#include "ssh/messages/QtSshKexInfo.h"
#include "ssh/messages/QtSshKexMismatch.h"
#include "ssh/messages/QtSshKexResult.h"
#include "ssh/messages/QtSshKexStart.h"
#include "ssh/messages/QtSshKexTrigger.h"
#include "ssh/messages/QtSshKeyMaterial.h"
#include "ssh/messages/QtSshNewCompressState.h"
#include "ssh/messages/QtSshObfuscation.h"
#include "ssh/messages/QtSshOptions.h"
#include "ssh/messages/QtSshOutKexDone.h"
#include "ssh/messages/QtSshOutPacket.h"
#include "ssh/messages/QtSshReorderAlgs.h"
#include "ssh/messages/QtSshServiceAccept.h"
#include "ssh/messages/QtSshServiceRequest.h"
#include "ssh/messages/QtSshSessionId.h"
#include "ssh/messages/QtSshUnimplemented.h"
#include "ssh/messages/QtSshUserAuthSuccess.h"
#include "ssh/messages/QtSshUserAuthSuccessSent.h"
#include "ssh/messages/QtSshXeAddInfo.h"
#include "ssh/transport/SshKexHandlerFactory.h"
#include "ssh/transport/StrellSshKexHandler.h"
#include "ssh/transport/StrellSshPeer.h"

class DecodeContext;

class StrellSshTransport : public StrellComponent {
 public:
  class ProtocolSideConflict : public WException {
   public:
    ProtocolSideConflict() = default;
    ProtocolSideConflict(const ProtocolSideConflict&) = default;
    SeqPtr<WCHAR> GetDescription() const override { return u"StrellSshTransport: protocol side conflict"; }
  };

  // Key-exchange states.
  enum State : uint32_t {
    kWaitLocalVersion = 0,
    kWaitRemoteVersion = 1,
    kKexInit = 2,
    kKexRunning = 3,
    kNewKeysSent = 4,
    kNewKeysReceived = 5,
    kIdle = 6,
  };

  StrellSshTransport();
  ~StrellSshTransport() override;

  // One step over the available input; never reports done.
  int32_t Work() override;

  // The lists offered in the next KEXINIT, each a new text.
  virtual basic_ncstring<WCHAR> GetKexAlgs();
  virtual basic_ncstring<WCHAR> GetHostKeyAlgs();
  basic_ncstring<WCHAR> GetCipherAlgs();
  basic_ncstring<WCHAR> GetComprAlgs();

  // Registration by the session's set-up, before the controller runs the
  // transport. The host-key algorithms are kept when the cryptography
  // module supports them as signature algorithms.
  void AddHostKeyAlgs(SeqPtr<WCHAR> list);
  void AddKexHandlerFactory(RefPtr<SshKexHandlerFactory> factory);

  // --- ports, in declaration order ------------------------------------------
  AutoInPort<QtSshAlgs> m_inAlgs;
  AutoInPort<QtSshObfuscation> m_inObfuscation;
  AutoInPort<QtStr> m_inLocalVersion;
  AutoInPort<QtStr> m_inRemoteVersion;
  AutoInPort<QtSshInPacket> m_inTransportPacket;
  AutoInPort<QtSshInPacket> m_inUserAuthPacket;
  AutoInPort<QtSshInPacket> m_inConnectionPacket;
  AutoInPort<QtEof> m_inEof;
  AutoInPort<QtSshKexTrigger> m_inKexTrigger;
  AutoInPort<QtSshUserAuthSuccess> m_inUserAuthSuccess;
  AutoInPort<QtSshUserAuthSuccessSent> m_inUserAuthSuccessSent;
  AutoInPort<QtSshOptions> m_inOptions;
  AutoInPort<QtSshNewCompressState> m_inNewCompressStateIn;
  AutoInPort<QtSshNewCompressState> m_inNewCompressStateOut;
  AutoInPort<QtSshKexResult> m_inKexResult;
  AutoInPort<QtError> m_inKexError;

  AutoOutPort<QtSshObfuscation> m_outObfuscation;
  AutoOutPort<QtStr> m_outLocalVersion;
  AutoOutPort<QtSshReorderAlgs> m_outReorderAlgs;
  AutoOutPort<QtSshOutPacket> m_outPacket;
  AutoOutPort<QtSshUnimplemented> m_outUnimplemented;
  AutoOutPort<QtSshDebug> m_outDebug;
  AutoOutPort<QtSshXeAddInfo> m_outXeAddInfo;
  AutoOutPort<QtSshSessionId> m_outSessionId;
  AutoOutPort<QtSshKeyMaterial> m_outKeyMaterialIn;
  AutoOutPort<QtSshKeyMaterial> m_outKeyMaterialOut;
  AutoOutPort<QtSshNewCompressState> m_outNewCompressStateIn;
  AutoOutPort<QtSshNewCompressState> m_outNewCompressStateOut;
  AutoOutPort<QtSshKexStart> m_outKexStart;
  AutoOutPort<QtSshKexMismatch> m_outKexMismatch;
  AutoOutPort<QtSshHostKeyAlgs> m_outHostKeyAlgs;
  AutoOutPort<QtSshInKexDone> m_outInKexDone;
  AutoOutPort<QtSshOutKexDone> m_outOutKexDone;
  AutoOutPort<QtSshExtInfo> m_outExtInfo;
  AutoOutPort<QtSshExtensions> m_outExtensions;
  AutoOutPort<QtSshServiceRequest> m_outServiceRequest;
  AutoOutPort<QtSshServiceAccept> m_outServiceAccept;
  AutoOutPort<QtSshInPacket> m_outUserAuthPacket;
  AutoOutPort<QtSshInPacket> m_outConnectionPacket;
  AutoOutPort<QtSshKexInfo> m_outKexInfo;
  AutoOutPort<QtSshInPacket> m_outKexPacket;
  AutoOutPort<QtSshInPacket> m_outOtherPacket;
  AutoOutPort<QtSshOptions> m_outOptions;

  // --- fields -----------------------------------------------------------------
  int32_t m_side = 1;
  RefPtr<Xe> m_xe;
  std::vector<RefPtr<SshKexHandlerFactory>> m_kexFactories;
  basic_ncstring<WCHAR> m_hostKeyAlgs;
  uint32_t m_state = kWaitLocalVersion;
  uint64_t m_kexNr = 1;
  bool m_ignoreReceived = false;
  bool m_kexInitSent = false;
  bool m_kexInitReceived = false;
  bool m_kexStrict = false;
  bool m_skipNextKexPacket = false;
  RefPtr<QtSshKexStart> m_kexStart;
  RefPtr<QtSshKexResult> m_kexResult;
  uint64_t m_nrKexPackets = 0;
  RefPtr<Xe::Hash> m_exchangeHash;
  bool m_kexTriggered = false;
  RefPtrConst<QtBytes> m_sessionId;
  bool m_serviceAccepted = false;
  RefPtr<QtSshAlgs> m_pendingAlgs;
  RefPtr<QtSshAlgs> m_algs;
  RefPtr<QtStr> m_localVersion;
  RefPtr<QtStr> m_remoteVersion;
  StrellSsh::PeerSoftware m_peer;
  RefPtrConst<QtSshOutPacket> m_localKexInit;
  RefPtrConst<QtSshInPacket> m_remoteKexInit;
  basic_ncstring<WCHAR> m_localKexAlgs, m_localHostKeyAlgs, m_localCipherAlgs, m_localComprAlgs;
  basic_ncstring<WCHAR> m_remoteKexAlgs, m_remoteHostKeyAlgs, m_remoteCipherC2S, m_remoteCipherS2C, m_remoteMacC2S,
      m_remoteMacS2C, m_remoteComprC2S, m_remoteComprS2C, m_remoteLangC2S, m_remoteLangS2C;
  bool m_remoteFirstKexPacketFollows = false;
  RefPtrConst<QtStr> m_negKexAlg, m_negHostKeyAlg, m_negCipherAlgIn, m_negCipherAlgOut, m_negMacAlgIn, m_negMacAlgOut,
      m_negComprAlgIn, m_negComprAlgOut;
  RefPtr<QtSshOptions> m_options;
  SshNoFlowControl m_localNoFlowControl = SshNoFlowControl::Unsupported;
  RefPtrConst<QtStr> m_delayCompressionOffer;
  RefPtr<QtSshExtInfo> m_peerExtInfo;
  bool m_userAuthDone = false;
  bool m_comprRekeyChecked = false;
  bool m_algsRekeyChecked = false;
  bool m_extInfoSent = false;
  bool m_inboundNewCompressDone = false;
  // The host key that the first exchange had verified; every handler gets
  // it, so that a re-exchange cannot switch keys.
  RefPtr<SshVerifiedHostKey> m_verifiedHostKey;

  // Whether the kex list offers the group-exchange names last: on the
  // client, with the cryptography module's initialisation flag set, unless
  // the peer is one of our own libraries (or not identified).
  static bool GroupExchangeGoesLast(bool moduleFlag, int32_t side, const StrellSsh::PeerSoftware& peer);
  // The list with its group-exchange names moved to the end, in their order.
  static basic_ncstring<WCHAR> MoveGroupExchangeLast(SeqPtr<WCHAR> list);

  // --- negotiation --------------------------------------------------------------
  void ReorderHostKeyAlgs();
  RefPtr<SshKexHandlerFactory> Negotiate();
  [[noreturn]] void ReportNoMutualAlg(SshAlgKind kind, SeqPtr<WCHAR> local, SeqPtr<WCHAR> remote);

  // --- the key-exchange cycle ---------------------------------------------------
  void HandleRemoteVersion();
  void SendKexInit();
  void HandleKexInit(uint32_t seqNr, SeqPtr<unsigned char> payload);
  void StartKex();
  void HandleOtherPacket(const RefPtr<QtSshInPacket>& packet);
  // False when no result has arrived.
  bool HandleKexResult();
  // False when the packet loop must stop (the peer's NEWKEYS came first).
  bool HandleNewKeys();
  datavect<unsigned char> DeriveKey(unsigned char letter, uint64_t length);
  // The key material of one direction: the IV, cipher key and MAC key that
  // its cipher and MAC take, derived with the letters in that order (an IV
  // or MAC key of length 0 is not derived).
  RefPtr<QtSshKeyMaterial> DeriveKeys(const RefPtrConst<QtStr>& cipher, const RefPtrConst<QtStr>& mac,
                                      const RefPtrConst<QtStr>& compr, const char (&letters)[4]);
  void SendInboundKeys();
  void SendOutboundKeys();
  void EndKex();
  bool CompressionRekeyNeeded();
  bool AlgsRekeyNeeded();

  // --- transport messages -------------------------------------------------------
  void SendExtInfo();
  void HandleExtInfo(SeqPtr<unsigned char> payload);
  void HandleServiceAccept(SeqPtr<unsigned char> payload);
  void HandleServiceRequest(SeqPtr<unsigned char> payload);
  [[noreturn]] void HandleDisconnect(SeqPtr<unsigned char> payload);
  void HandleUnimplemented(SeqPtr<unsigned char> payload);
  void HandleDebug(SeqPtr<unsigned char> payload);
  void HandleUserAuthSuccess();
  void StartDelayedCompression();
  void SendExtensions();

 private:
  // Runs the KEXINIT phase (step 9 of Work) while the state is KexInit.
  void KexInitPhase();
  // Dispatches queued transport packets; returns when none is left or the
  // loop must stop.
  void PacketLoop();
  // Starts a re-exchange of our own.
  void StartLocalKex();
  // Puts a packet on the packet out-port.
  void SendPacket(SshMsg type, datavect<unsigned char>&& payload);
  // The first common entry of the lists under the negotiation rule, as a
  // new text (empty when there is none).
  static RefPtrConst<QtStr> FirstCommon(SeqPtr<WCHAR> client, SeqPtr<WCHAR> server);
  // The compression results of both directions with the given client list.
  void NegotiateCompression(SeqPtr<WCHAR> local, RefPtrConst<QtStr>& in, RefPtrConst<QtStr>& out) const;
  // Whether the peer's compression lists call for "zlib@openssh.com" next
  // to "zlib" in ours.
  bool ZlibOpenSshAdjacent() const;
  bool PeerSentDelayCompression() const { return m_peerExtInfo && m_peerExtInfo->m_delayCompressionC2S; }
};

// Helpers of the transport that tests reach directly.
namespace StrellSshTransportText {
// Appends at most 997 characters of text to out, then "..." when it was
// longer; characters outside the printable ASCII range become "?".
void AppendBounded(basic_ncstring<WCHAR>& out, SeqPtr<WCHAR> text);
}  // namespace StrellSshTransportText
