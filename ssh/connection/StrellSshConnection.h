// StrellSshConnection: the client side of the SSH connection protocol
// (RFC 4254) on one SSH connection. Above the transport it takes the
// connection-protocol packets (types 80 to 100), keeps one entry per channel
// with a channel component of its own ("channel_" and the local number),
// carries each channel's stream within the windows and packet sizes of both
// sides, sends and answers global requests (keep-alive included) and hands
// the server's other global requests to request handler components
// ("requestHandler_" and the request name). Every pass of its run loop
// serves all channels on one fiber; back-pressure comes from the packet
// buffer's queue states, the peer's windows and per-channel send quotas.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "framework/DataRateMeter.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtDataRate.h"
#include "framework/quanta/QtEof.h"
#include "ssh/messages/QtSshAddRemoteChannelFactory.h"
#include "ssh/messages/QtSshAddRequestHandlerFactory.h"
#include "ssh/messages/QtSshChannelClose.h"
#include "ssh/messages/QtSshChannelData.h"
#include "ssh/messages/QtSshChannelOpen.h"
#include "ssh/messages/QtSshChannelOpenCfm.h"
#include "ssh/messages/QtSshChannelOpenFailure.h"
#include "ssh/messages/QtSshChannelOptions.h"
#include "ssh/messages/QtSshDebug.h"
#include "ssh/messages/QtSshDebugOptions.h"
#include "ssh/messages/QtSshElevated.h"
#include "ssh/messages/QtSshExtensions.h"
#include "ssh/messages/QtSshInPacket.h"
#include "ssh/messages/QtSshLifelinePort.h"
#include "ssh/messages/QtSshNotifyActivity.h"
#include "ssh/messages/QtSshNotifyChannelClose.h"
#include "ssh/messages/QtSshNotifyChannelData.h"
#include "ssh/messages/QtSshNotifyChannelOpen.h"
#include "ssh/messages/QtSshOutPacket.h"
#include "ssh/messages/QtSshPacketBufferStatus.h"
#include "ssh/messages/QtSshPacketEncoderStatus.h"
#include "ssh/messages/QtSshRecvBasedKeepAliveTrigger.h"
#include "ssh/messages/QtSshRemoveRemoteChannelFactory.h"
#include "ssh/messages/QtSshRemoveRequestHandlerFactory.h"
#include "ssh/messages/QtSshRequest.h"
#include "ssh/messages/QtSshResponse.h"
#include "ssh/messages/QtSshSendChannelOpen.h"
#include "ssh/messages/QtSshSendRequest.h"
#include "ssh/messages/QtSshUserAuthSuccess.h"

class StrellSshConnection : public StrellComponent {
 public:
  enum ChannelState : uint32_t { WAITOPEN = 0, OPENING = 1, OPENFAILED = 2, OPEN = 3 };

  // The byte counters of one channel, shared with its component.
  class ChannelStats : public SshChannelStats {
   public:
    uint64_t BytesReceived() const override { return m_bytesReceived; }
    uint64_t BytesSent() const override { return m_bytesSent; }
    uint64_t m_bytesReceived = 0;
    uint64_t m_bytesSent = 0;
  };

  // Delayed window adjustments of the in-window debug mode.
  struct InWindowDebug {
    uint32_t m_pending = 0;
    uint64_t m_deadline = 0;
  };

  struct ChannelEntry {
    ChannelEntry(StrellComponent* owner, bool openedByPeer, RefPtrConst<QtStr> channelType);

    AutoInPort<QtError> m_inError;
    AutoInPort<QtSshChannelOpen> m_inOpen;
    AutoInPort<QtSshChannelOpenCfm> m_inOpenCfm;
    AutoInPort<QtSshChannelOpenFailure> m_inOpenFailure;
    AutoInPort<QtSshChannelData> m_inData;
    AutoInPort<QtEof> m_inEof;
    AutoInPort<QtSshChannelClose> m_inClose;
    AutoInPort<QtSshRequest> m_inRequest;
    AutoInPort<QtSshResponse> m_inResponse;
    AutoInPort<QtSshDebug> m_inDebug;
    AutoInPort<QtSshChannelOptions> m_inOptions;
    AutoOutPort<QtSshChannelOpen> m_outOpen;
    AutoOutPort<QtSshChannelOpenCfm> m_outOpenCfm;
    AutoOutPort<QtSshChannelOpenFailure> m_outOpenFailure;
    AutoOutPort<QtSshChannelData> m_outData;
    AutoOutPort<QtEof> m_outEof;
    AutoOutPort<QtSshChannelClose> m_outClose;
    AutoOutPort<QtSshRequest> m_outRequest;
    AutoOutPort<QtSshResponse> m_outResponse;

    std::vector<InPort*> m_inWaitPorts;
    std::vector<OutPort*> m_outWaitPorts;
    uint32_t m_openedByPeer;
    RefPtrConst<QtStr> m_channelType;
    uint32_t m_state;
    RefPtr<ChannelStats> m_stats;
    decltype(QtSshChannelOpen::m_notifyInfo) m_notifyInfo;
    uint32_t m_remoteChannelNr = 0xFEFEFEFE;
    uint32_t m_inMaxPacket = 0;
    uint32_t m_outMaxPacket = 0;
    uint32_t m_inWindowTarget = 0;
    uint32_t m_inWindow = 0;
    uint64_t m_inWindowOverrun = 0;
    uint64_t m_inBuffered = 0;
    uint32_t m_outWindow = 0;
    uint64_t m_outQueued = 0;
    uint16_t m_inRequestsQueued = 0;
    uint16_t m_inResponsesQueued = 0;
    uint16_t m_outRequestsQueued = 0;
    uint16_t m_outResponsesQueued = 0;
    bool m_peerSentEof = false;
    bool m_channelSentEof = false;
    bool m_peerSentClose = false;
    bool m_channelSentClose = false;
    bool m_warnedInMaxPacket = false;
    bool m_warnedInWindow = false;
    bool m_keepRequestsInSync = true;
    bool m_keepResponsesInSync = true;
    bool m_mergeDataPackets = true;
    std::unique_ptr<InWindowDebug> m_inWindowDebug;
    bool m_adjustInWindowImmediately = false;
    bool m_adjustInWindowIndividually = false;
    uint32_t m_staticMaxInWindowSize = 0;
    DataRateMeter m_inRateMeter;
    std::deque<RefPtr<Quantum>> m_quantaReceived[2];
    std::deque<RefPtr<Quantum>> m_quantaToSend[2];
    // "channel_" and the local number.
    ncwstring m_name;
  };

  // A global request sent with want reply, in the order sent.
  struct OutRequestEntry {
    bool m_keepAlive = false;
    RefPtr<QtOutPort<QtSshResponse>> m_outResponse;
  };

  // A global request of the peer that a handler component serves.
  struct InRequestEntry {
    InRequestEntry(StrellComponent* owner, bool wantReply, RefPtrConst<QtStr> name);
    AutoInPort<QtError> m_inError;
    AutoInPort<QtSshResponse> m_inResponse;
    AutoOutPort<QtSshRequest> m_outRequest;
    bool m_wantReply;
    RefPtrConst<QtStr> m_name;
    bool m_done = false;
    RefPtr<QtSshOutPacket> m_reply;
  };

  StrellSshConnection();
  ~StrellSshConnection() override;

  void Run() override;

  static ncwstring ChannelComponentName(uint32_t channelNr);
  static ncwstring RequestHandlerName(const InRequestEntry& entry);

  // The entry of a local channel number, or null (for tests and subclasses).
  ChannelEntry* FindChannel(uint32_t localNr);
  uint32_t ChannelCount() const { return m_channelCount; }
  uint64_t SendChunk() const { return m_sendChunk; }

  AutoInPort<QtSshLifelinePort> m_inLifeline;
  AutoInPort<QtStr> m_inRemoteVersion;
  AutoInPort<QtSshExtensions> m_inExtensions;
  AutoInPort<QtSshUserAuthSuccess> m_inUserAuthSuccess;
  AutoInPort<QtSshPacketEncoderStatus> m_inEncoderStatus;
  AutoInPort<QtSshPacketBufferStatus> m_inBufferStatus;
  AutoInPort<QtSshRecvBasedKeepAliveTrigger> m_inKeepAliveTrigger;
  AutoInPort<QtSshSendRequest> m_inSendRequest;
  AutoInPort<QtSshAddRequestHandlerFactory> m_inAddRequestHandlerFactory;
  AutoInPort<QtSshRemoveRequestHandlerFactory> m_inRemoveRequestHandlerFactory;
  AutoInPort<QtSshSendChannelOpen> m_inSendChannelOpen;
  AutoInPort<QtSshAddRemoteChannelFactory> m_inAddRemoteChannelFactory;
  AutoInPort<QtSshRemoveRemoteChannelFactory> m_inRemoveRemoteChannelFactory;
  AutoInPort<QtSshInPacket> m_inPacket;
  AutoInPort<QtDataRate> m_inDataRate;
  AutoInPort<QtSshDebugOptions> m_inDebugOptions;

  AutoOutPort<QtSshOutPacket> m_outPacketHigh;
  AutoOutPort<QtSshOutPacket> m_outPacketLow;
  AutoOutPort<QtSshInPacket> m_outUnhandledPacket;
  AutoOutPort<QtError> m_outRequestHandlerError;
  AutoOutPort<QtError> m_outChannelError;
  AutoOutPort<QtSshNotifyActivity> m_outActivity;
  AutoOutPort<QtSshNotifyChannelOpen> m_outNotifyChannelOpen;
  AutoOutPort<QtSshNotifyChannelData> m_outNotifyChannelData;
  AutoOutPort<QtSshNotifyChannelClose> m_outNotifyChannelClose;
  AutoOutPort<QtSshElevated> m_outElevated;

 protected:
  virtual void OnInWindowChanged(uint32_t localChannelNr, uint32_t inWindow, uint64_t overrun) {}
  virtual void OnOutWindowChanged(uint32_t localChannelNr, uint32_t outWindow) {}
  virtual void OnFirstChannel() {}
  virtual void OnNoChannels(bool idleTimeoutExpired) {}
  virtual uint32_t GetIdleTimeout() { return 0; }

 private:
  // Run loop steps.
  void CheckUserAuthSuccess();
  void CheckEncoderStatus();
  void CheckBufferStatus();
  void SendKeepAlive();
  void UpdateRequestHandlerFactories();
  void UpdateRemoteChannelFactories();
  void SendGlobalRequests();
  void StartLocalChannels();
  void HandleInPackets();
  void ServeInRequests();
  void ProcessChannels();
  void PrepareWait();
  void NotifyActivity();
  void CheckIdleTimeout();
  void Wait();
  // Nothing is linked to the ports it reads or the ones it waits to write,
  // and the writer of its byte stream has ended.
  bool Unreachable();

  // Global requests.
  void HandleGlobalRequest(const QtSshInPacket& p);
  void HandleRequestReply(const QtSshInPacket& p);
  // A reply that the connection gives itself, in the order of the peer's
  // requests.
  void SendGlobalReply(SshMsg type);

  // Channel table and opening.
  ChannelEntry* CreateChannelEntry(bool openedByPeer, OwnPtr<StrellComponent> component,
                                   RefPtrConst<QtStr> channelType);
  bool MoreLiveChannelsThan(uint32_t n) const;
  // True when the entry was removed.
  bool RemoveChannelIfDone(uint32_t localNr);
  void ReadChannelOptions(ChannelEntry& e);
  void HandleChannelOpen(const QtSshInPacket& p);
  void HandleChannelOpenReply(const QtSshInPacket& p);
  void StepWaitOpen(uint32_t nr, ChannelEntry& e);
  void StepOpeningByPeer(uint32_t nr, ChannelEntry& e);
  void SendOpenFailure(uint32_t recipient, uint32_t reason, SeqPtr<WCHAR> desc, SeqPtr<WCHAR> lang);

  // Channel data path.
  uint32_t InitialInWindow(const ChannelEntry& e) const;
  void CheckRenciPeer(ChannelEntry& e);
  uint32_t CalcChannelInWindowAdjustSize(const ChannelEntry& e);
  void HandleChannelInWindowAdjust(ChannelEntry& e, uint32_t localNr, uint32_t amount);
  void HandleChannelMessage(const QtSshInPacket& p);
  uint64_t AddChannelReadPorts(ChannelEntry& e, std::vector<InPort*>& list);
  void TakeFromChannel(uint32_t nr, ChannelEntry& e);
  void DeliverToChannel(uint32_t nr, ChannelEntry& e);
  // True when the entry stopped on its quota with sendable quanta left.
  bool SendChannelQuanta(uint32_t nr, ChannelEntry& e);
  // The entry's send quota for one pass, which also bounds its packets.
  uint64_t ChannelSendChunk(const ChannelEntry& e) const;
  void UpdateDataRate();
  void UpdateSendChunk();
  static SeqPtr<WCHAR> ChannelEndText(const ChannelEntry& e);
  void ChannelUsageError(ChannelEntry& e, InPort& port, SeqPtr<WCHAR> middle, SeqPtr<WCHAR> ending);

  // Output.
  void PutOut(OutPort& port, RefPtr<Quantum> q);
  void SendPacket(OutPort& port, SshMsg type, const RefPtr<QtBytes>& payload);
  void SendDebug(SeqPtr<WCHAR> text);
  void SendDebug(bool alwaysDisplay, SeqPtr<WCHAR> text, SeqPtr<WCHAR> lang);
  RefPtr<QtError> ConnectionError(SeqPtr<WCHAR> text);
  RefPtrConst<QtStr> RemoteVersion();

  std::vector<RefPtr<SshRequestHandlerFactory>> m_requestHandlerFactories;
  std::vector<RefPtr<SshRemoteChannelFactory>> m_remoteChannelFactories;
  std::deque<std::unique_ptr<InRequestEntry>> m_inRequests;
  std::map<uint32_t, std::unique_ptr<ChannelEntry>> m_channels;
  uint32_t m_nextChannelNr = 0;
  uint32_t m_channelCount = 0;
  uint64_t m_idleDeadline = 0;
  uint64_t m_peakDataRateTime = 0;
  double m_peakDataRate = 0;
  uint64_t m_sendChunk = 1024;
  bool m_lowPriorityQueueFull = false;
  bool m_highPriorityQueueFull = false;
  bool m_higherLayersActive = true;
  bool m_stopReadingPackets = true;
  bool m_stopSendRequests = true;
  bool m_stopChannelOpens = true;
  bool m_userAuthDone = false;
  bool m_keepAliveOutstanding = false;
  bool m_flowControl = true;
  std::vector<InPort*> m_waitIn;
  std::vector<InPort*> m_waitStatus;
  std::vector<OutPort*> m_waitOut;
  std::deque<OutRequestEntry> m_outRequests;
  bool m_activity = false;
  uint64_t m_exitDeadline = 0;
  uint32_t m_renciCheck = 0;
};
