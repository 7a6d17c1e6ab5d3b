// StrellSshClientSession: one SSH client connection of the embedded client,
// run under the controller of its connection thread.
//
// Set-up builds the connection's graph: the transport with one key-exchange
// factory per run of names of one family, the client connection, the user
// authentication, the byte source and sink (a proxy-capable connector, or a
// handle reader and writer over a jump proxy's pipe), the disconnect
// triggers and the starters and managers that the interface mask selects;
// their interfaces are published for the connection thread.
//
// The run waits for the connection (unless it runs over a pipe), then takes
// every notification of the parts below it in a fixed priority: it reports
// them as client events, verifies the host key, reorders the host-key
// algorithms, keeps the host-key stores in step with the server, sends the
// client-session-id request, starts the managers after the login and ends
// the connection on a trigger or an error with a stated reason.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/datavect.h"
#include "crypto/HostKeyToken.h"
#include "framework/QtHandle.h"
#include "framework/quanta/QtConnectProxy.h"
#include "framework/quanta/QtTrigger.h"
#include "net/NetAddress.h"
#include "framework/quanta/QtConnectProxySuccess.h"
#include "framework/quanta/QtConnected.h"
#include "ssh/client/SshClientSessionHandlers.h"
#include "ssh/client/SshClientSettings.h"
#include "ssh/client/logs/SshClientLog.h"
#include "ssh/messages/QtSshElevated.h"
#include "ssh/messages/QtSshExtInfo.h"
#include "ssh/messages/QtSshExtensions.h"
#include "ssh/messages/QtSshHostKey.h"
#include "ssh/messages/QtSshInKexDone.h"
#include "ssh/messages/QtSshKexGssError.h"
#include "ssh/messages/QtSshKexStart.h"
#include "ssh/messages/QtSshNewCompressState.h"
#include "ssh/messages/QtSshNotifyChannelClose.h"
#include "ssh/messages/QtSshNotifyChannelOpen.h"
#include "ssh/messages/QtSshOutKexDone.h"
#include "ssh/messages/QtSshReorderAlgs.h"
#include "ssh/messages/QtSshRequest.h"
#include "ssh/messages/QtSshResponse.h"
#include "ssh/messages/QtSshSessionId.h"
#include "ssh/transport/StrellSshSession.h"

namespace SshClient {

// The family of a key-exchange name and the run of consecutive names of
// one family that one factory serves.
enum class KexFamily : uint32_t { Gss = 0, Dh = 1, Ecdh = 2 };
struct KexRun {
  KexFamily family;
  basic_ncstring<WCHAR> names;  // comma-separated, in list order, no repeats
};
// Splits a comma-separated key-exchange list into runs: a name of the GSS
// list is GSS, else one of the DH list is DH, anything else is ECDH. ECDH
// runs get the curve25519 alias (the module decides which names stay).
std::vector<KexRun> GroupKexNames(SeqPtr<WCHAR> kexAlgs, SeqPtr<WCHAR> gssAlgs, SeqPtr<WCHAR> dhAlgs);
// The list without every name of the GSS list.
basic_ncstring<WCHAR> RemoveKexNames(SeqPtr<WCHAR> kexAlgs, SeqPtr<WCHAR> gssAlgs);

// A starter or manager selected by one bit of the interface mask.
struct SessionPart {
  OwnPtr<StrellComponent> component;
  RefPtr<RefCountable> published;  // the interface the connection thread reads
  InPort* startTrigger = nullptr;  // fed by the session's start trigger
  // Out-ports that feed what the session's out-port of the same kind feeds.
  enum class Like : uint32_t { SendChannelOpen, SendRequest, AddRequestHandlerFactory, AddRemoteChannelFactory };
  std::vector<std::pair<OutPort*, Like>> feedsLike;
};
using SessionPartMaker = SessionPart (*)(const RefPtr<ActivityTracker>& tracker, bool jump, uint32_t tnlParam);
// Replaces the maker for one interface bit (0x01 ... 0x40) and returns the
// one it replaces; a null maker takes the interface away. Every bit has
// its starter or manager by default.
SessionPartMaker SetSessionPartMaker(uint32_t bit, SessionPartMaker maker);

// The kept state of a running host-key synchronisation.
struct HostKeySyncState;

}  // namespace SshClient

class StrellSshClientSession : public StrellSshSession {
 public:
  // Interface bits and their published references.
  static constexpr uint32_t kNrInterfaces = 7;
  static constexpr uint32_t kChannelStarter = 0x01, kSftpStarter = 0x02, kSpksManager = 0x04,
                            kFtpBridgeManager = 0x08, kTnlManager = 0x10, kTermManager = 0x20, kPxrManager = 0x40;

  StrellSshClientSession(bool jump, uint32_t interfaceMask);
  ~StrellSshClientSession() override;

  void SetUpChildren() override;
  void RunClient() override;

  bool Run_Connection();
  // The connection's socket acknowledges every receive at once.
  static void AckEveryReceive(SOCKET s);
  void Run_SshSession();

  // --- host keys (verification, saving, reordering, synchronisation)
  bool VerifyHostKey(const QtSshHostKey& q);
  void SaveHostKey(const RefPtr<SshKeys::HostKey>& key);
  void SetHostKeyComment(SshKeys::HostKey& key) const;
  void ReorderHostKeyAlgs(const QtSshReorderAlgs& q);
  void HandleHostKeysRequest(const QtSshRequest& q);
  void HandleHostKeysProveReply(const QtSshResponse& q);
  void FinishHostKeySync();

  // --- key-exchange, compression and extension events
  void LogKexDone(const QtSshInKexDone& in, const QtSshOutKexDone& out);
  void LogNewCompression(const QtSshNewCompressState& in, const QtSshNewCompressState& out);
  void LogExtensions(const QtSshExtensions& q);

  // The published interface of one bit (null when not selected).
  RefPtr<RefCountable> GetInterface(uint32_t bit) const;

  // --- ports, in declaration order (after the session shell's)
  AutoInPort<QtError> m_inUserAuthError;              // 1
  AutoInPort<QtTrigger> m_inConnectionTrigger;        // 2
  AutoInPort<QtTrigger> m_inGracefulTrigger;          // 3
  AutoInPort<QtTrigger> m_inAbortiveTrigger;          // 4
  AutoInPort<QtConnected> m_inConnected;              // 5
  AutoInPort<QtConnectProxySuccess> m_inProxySuccess;  // 6
  AutoInPort<QtError> m_inConnectorError;             // 7
  AutoInPort<QtSshKexStart> m_inKexStart;             // 8
  AutoInPort<QtSshInKexDone> m_inInKexDone;           // 9
  AutoInPort<QtSshOutKexDone> m_inOutKexDone;         // 10
  AutoInPort<QtSshExtInfo> m_inExtInfo;               // 11
  AutoInPort<QtSshNewCompressState> m_inComprIn;      // 12
  AutoInPort<QtSshNewCompressState> m_inComprOut;     // 13
  AutoInPort<QtSshExtensions> m_inExtensions;         // 14
  AutoInPort<QtSshNotifyChannelOpen> m_inChannelOpen;    // 15
  AutoInPort<QtSshNotifyChannelClose> m_inChannelClose;  // 16
  AutoInPort<QtSshHostKey> m_inHostKey;               // 17
  AutoInPort<QtSshKexGssError> m_inKexGssError;       // 18
  AutoInPort<QtSshReorderAlgs> m_inReorderAlgs;       // 19
  AutoInPort<QtSshElevated> m_inElevated;             // 20
  AutoInPort<QtSshRequest> m_inHostKeysRequest;       // 21
  AutoInPort<QtSshResponse> m_inProveReply;           // 22
  AutoInPort<QtSshResponse> m_inSessionIdReply;       // 23
  AutoInPort<QtSshSessionId> m_inSessionId;           // 24
  AutoOutPort<QtTrigger> m_outStartTrigger;           // 25

  // --- set by the connection thread before the first run
  RefPtr<SshClient::Settings> m_settings;
  RefPtr<SshClient::Logger> m_logger;
  RefPtr<SshClient::Handler> m_handler;
  RefPtr<SshClient::AuthSupport> m_authSupport;
  RefPtr<SshClient::SessionIdHandler> m_sessionIdHandler;
  RefPtr<SshClient::HostKeyCallback> m_hostKeyCallback;
  RefPtr<QtHandle> m_abortiveEvent;
  RefPtr<QtHandle> m_gracefulEvent;
  RefPtr<QtConnectProxy> m_connectRequest;
  RefPtr<QtHandle> m_pipeRead;
  RefPtr<QtHandle> m_pipeWrite;

  // --- published by the set-up, one per interface bit
  RefPtr<RefCountable> m_interfaces[kNrInterfaces];

  bool m_userAuthSuccess = false;
  datavect<unsigned char> m_sessionId;
  bool m_hostKeyAcceptedUnstored = false;
  RefPtr<SshClient::KexNegAlgs> m_lastKexAlgs;
  RefPtr<SshKeys::HostKey> m_verifiedHostKey;
  std::unique_ptr<SshClient::HostKeySyncState> m_hostKeySync;
  const bool m_jump;
  const uint32_t m_interfaceMask;
  uint32_t m_tnlParam = 1;

 private:
  // Hands the event to the logger after stamping the jump flag.
  void Post(const RefPtr<SshClient::Log>& event) const;
  template <class E>
  RefPtr<E> NewEvent() const {
    RefPtr<E> e(new E);
    e->m_jump = m_jump;
    return e;
  }
  template <class E>
  void FillConnect(E& e) const;
  void SendStartTrigger();
  void ClientSessionIdStep();
  void HandleSessionIdReply(const QtSshResponse& q);
  void StartShutdown();
  void Disconnect(uint32_t reason);
  // Ends the session with a local disconnect (class 7, code 11).
  void RejectHostKey(SeqPtr<WCHAR> text);
  bool GlobalStoreInUse() const;
  bool ProfileKeysInUse() const;
  bool AddInterfaceParts(const RefPtr<SshClient::ActivityTracker>& tracker);
};
