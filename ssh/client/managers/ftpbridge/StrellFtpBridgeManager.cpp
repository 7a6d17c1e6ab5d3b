/*
 * Serves the FTP bridge's listening socket from one loop in Run, which is also where requests are
 * carried out. Manager turns a call into a request for m_core and returns its Result; Run takes
 * the request and Carry starts, replaces or closes m_listener, then completes the Result. Between
 * requests the loop accepts waiting connections and sends a ready-made session out through
 * m_channelOpenOut. m_listener and m_current belong together: Listen sets both, a stop clears
 * both, and AcceptOne reads both.
 */
#include "ssh/client/managers/ftpbridge/StrellFtpBridgeManager.h"

#include "base/WException.h"
#include "framework/StrellCtlST.h"
#include "platform/Wait.h"
#include "platform/WinError.h"
#include "platform/Winsock.h"

using namespace SshClient::FtpBridge;

// --- interface -----------------------------------------------------------------------------------

RefPtr<Result> StrellFtpBridgeManager::Manager::Listen(const RefPtrConst<Settings>& settings) {
  // The Result returned here is the same object that travels with the request, so the caller sees
  // the outcome once Carry completes it.
  RefPtr<StrellFtpBridgeManager::Result> result(new StrellFtpBridgeManager::Result);
  FtpBridgeRequestPayload payload;
  payload.m_settings = settings;
  Submit(static_cast<FtpBridgeRequestPayload&&>(payload), RefPtr<Frame::Result>(result.Get()));
  return RefPtr<Result>(result.Get());
}

// Null settings are the stop request, and Carry tells the two apart by that alone. A Listen call
// with null settings therefore stops the listener as well.
RefPtr<Result> StrellFtpBridgeManager::Manager::StopListening() { return Listen(RefPtrConst<Settings>()); }

// --- component -----------------------------------------------------------------------------------

StrellFtpBridgeManager::StrellFtpBridgeManager(const RefPtr<SshClient::ActivityTracker>& activity)
    : m_trigger(this), m_channelOpenOut(this), m_activityTracker(activity) {
  m_core.SetManager(new Manager(&m_core));
}

StrellFtpBridgeManager::~StrellFtpBridgeManager() = default;

void StrellFtpBridgeManager::Run() {
  StrellCtlST& ctl = *GetController();
  InPort* trigger = &m_trigger;
  // No request is taken before the trigger has delivered its quantum.
  ctl.WaitQuantum(&trigger, 1);
  // The loop below has no exit of its own, so Run ends by an exception. The guard's destructor
  // then closes the listener first and stops the core after it.
  struct StopGuard {
    Frame::Core& core;
    OwnPtr<ListeningSocket>& listener;
    ~StopGuard() {
      listener.Reset();
      core.Stop();
    }
  } stop{m_core, m_listener};
  m_core.Start();
  for (;;) {
    while (RefPtr<Frame::Request> request = m_core.Take()) Carry(request.GetRef());
    ctl.AddWaitObject(m_core.RequestEvent(), u"StrellFtpBridgeManager", __LINE__);
    if (m_listener) {
      // Polls with a zero timeout and accepts at most one connection a turn, so a stop or new
      // settings get their turn between two accepts.
      if (WaitForSingleObject(m_listener->AcceptEvent(), 0) == WAIT_OBJECT_0) AcceptOne();
      if (m_listener) ctl.AddWaitObject(m_listener->AcceptEvent(), u"StrellFtpBridgeManager", __LINE__);
    }
    ctl.WaitInPort(nullptr, 0, nullptr, 0, nullptr, 0);
  }
}

void StrellFtpBridgeManager::Carry(Frame::Request& request) {
  Result& result = *static_cast<Result*>(request.m_result.Get());
  const RefPtrConst<Settings>& settings = request.m_payload.m_settings;
  if (settings) {
    Listen(settings, result);
  } else if (m_listener) {
    m_listener.Reset();
    m_current = RefPtrConst<Settings>();
    result.m_state = kDone;
  } else {
    result.m_state = kNoListener;
  }
  // Completion comes last, when the state, port and error are already filled in.
  result.Complete(result.m_state);
}

void StrellFtpBridgeManager::Listen(const RefPtrConst<Settings>& settings, Result& result) {
  const Settings& s = settings.GetRef();
  // A bridge that takes any password serves only this machine; a transfer
  // that keeps no bytes in flight could never move data.
  if (s.m_ftpPasswordDigest.size() == 0 && !s.m_listenAddress.IsLoopback()) {
    result.m_errorInfo.SetException(WLitException(
        u"StrellFtpBridgeManager: A bridge without an FTP password may listen only on a loopback address"));
    result.m_state = kFailed;
    return;
  }
  if (s.m_sftpBlockSize == 0) {
    result.m_errorInfo.SetException(WLitException(u"StrellFtpBridgeManager: The SFTP block size must not be 0"));
    result.m_state = kFailed;
    return;
  }
  // The address may match either what was asked for or what was bound. If port 0 was asked for and
  // the system chose 50021, naming either one keeps the socket.
  const bool keep = m_listener && m_current && s.m_socketProvider == m_current->m_socketProvider &&
                    s.m_listenExclusivity == m_current->m_listenExclusivity &&
                    (s.m_listenAddress.Equals(m_current->m_listenAddress, 0) ||
                     s.m_listenAddress.Equals(m_listener->GetBindAddress(), 0));
  if (!keep) {
    OwnPtr<ListeningSocket> fresh(new ListeningSocket(false));
    try {
      fresh->StartListening(s.m_listenAddress, s.m_socketProvider, s.m_listenExclusivity);
    } catch (const SystemError& e) {
      result.m_errorInfo.SetSystemError(e);
      result.m_state = (e.GetCode() == WSAEACCES || e.GetCode() == WSAEADDRINUSE) ? kAddressUnavailable : kFailed;
      return;
    } catch (const WException& e) {
      result.m_errorInfo.SetException(e);
      result.m_state = kFailed;
      return;
    }
    m_listener = static_cast<OwnPtr<ListeningSocket>&&>(fresh);
  }
  // Replaced even when the socket is kept, so a changed password or block size applies from the
  // next accepted connection.
  m_current = settings;
  result.m_listenPort = static_cast<uint16_t>(m_listener->GetBindAddress().m_port);
  result.m_state = kDone;
}

void StrellFtpBridgeManager::AcceptOne() {
  RefPtr<Log::Ctrl> ctrl(new Log::Ctrl);
  SOCKET s = INVALID_SOCKET;
  if (!m_listener->Accept(s, ctrl->m_clientAddress)) return;
  RefPtr<QtSocket> socket = QtSocket::Create(s);
  ctrl->m_listenAddress = m_current->m_listenAddress;
  SOCKADDR_STORAGE local;
  int length = sizeof local;
  if (getsockname(s, reinterpret_cast<SOCKADDR*>(&local), &length) == 0)
    ctrl->m_localAddress.FromSockAddr(reinterpret_cast<const SOCKADDR*>(&local));

  StrellFtpBridgeCommon common;
  common.m_activityTracker = m_activityTracker;
  common.m_sharedLogger = RefPtr<SharedLogger>(&m_core.Log());
  common.m_settings = m_current;
  common.m_setup = RefPtr<StrellFtpBridgeCommon::Setup>(new StrellFtpBridgeCommon::Setup);
  common.m_setup->m_socket = socket;
  common.m_setup->m_ctrl = ctrl;
  // Emitted before the session object exists, so the acceptance precedes whatever the session
  // logs.
  common.Emit(RefPtr<FtpCtrlAcceptedLog>(new FtpCtrlAcceptedLog));
  RefPtr<StrellFtpBridgeFactory> factory(new StrellFtpBridgeFactory(new StrellFtpBridge(common)));
  PutQuantum(m_channelOpenOut,
             RefPtr<QtSshSendChannelOpen>(new QtSshSendChannelOpen(RefPtr<SshLocalChannelFactory>(factory.Get()))));
}
