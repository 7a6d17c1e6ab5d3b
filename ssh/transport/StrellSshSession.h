// StrellSshSession: the component that owns the graph of one SSH client
// connection. Its ports feed the transport, the codec, the timers and the
// connection with settings and jobs, and collect what the protocol parts
// report upward; the client session derives from it and supplies the body
// (RunClient). MakeSshVersionString builds the local version line.
#pragma once

#include "base/OwnPtr.h"
#include "base/SeqPtr.h"
#include "ssh/transport/SshArrivalClock.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtAbort.h"
#include "framework/quanta/QtBytesCount.h"
#include "framework/quanta/QtError.h"
#include "framework/quanta/QtStr.h"
#include "ssh/messages/QtSshAddRemoteChannelFactory.h"
#include "ssh/messages/QtSshAddRequestHandlerFactory.h"
#include "ssh/messages/QtSshAlgs.h"
#include "ssh/messages/QtSshDebug.h"
#include "ssh/messages/QtSshDebugOptions.h"
#include "ssh/messages/QtSshObfsStatus.h"
#include "ssh/messages/QtSshObfuscation.h"
#include "ssh/messages/QtSshOptions.h"
#include "ssh/messages/QtSshRemoveRemoteChannelFactory.h"
#include "ssh/messages/QtSshRemoveRequestHandlerFactory.h"
#include "ssh/messages/QtSshSendChannelOpen.h"
#include "ssh/messages/QtSshSendRequest.h"
#include "ssh/messages/QtSshShutdownHigherLayers.h"
#include "ssh/messages/QtSshUnimplemented.h"
#include "ssh/messages/QtSshUserAuthSuccess.h"
#include "ssh/messages/QtSshVersionVerify.h"
#include "ssh/messages/QtSshXeAddInfo.h"

class StrellSshTransport;
class StrellSshClientUserAuth;
class StrellSshConnection;

// The byte stream under a session, as eleven ports: a handle writer and
// reader pair (1-7 the writer's, 8-11 the reader's) or a proxy connector.
struct SshByteStreamEnd {
  InPort* m_inBytes;          // 1 bytes to send
  InPort* m_inEof;            // 2 end of the outgoing stream
  InPort* m_inAbort;          // 3 abort at once
  InPort* m_inError;          // 4 error that ends the writing side
  OutPort* m_outDataRate;     // 5
  OutPort* m_outSentCount;    // 6 bytes sent
  OutPort* m_outWriteError;   // 7
  OutPort* m_outBytes;        // 8 bytes received
  OutPort* m_outEof;          // 9 end of the incoming stream
  OutPort* m_outReceivedCount;  // 10 bytes received (count)
  OutPort* m_outReadError;    // 11
};

// "SSH-2.0-", the library's version (major.minor), " StrellSsh: " and the
// application's text without leading and trailing blanks (tab, line feed,
// carriage return, space).
RefPtr<QtStr> MakeSshVersionString(SeqPtr<WCHAR> appText);

class StrellSshSession;

// Creates the session's protocol parts (decoder, encoder, packet buffer,
// disconnect, disconnect timeout, session timeout, unimplemented responder,
// key re-exchange timeout), adds them with the transport and the user
// authentication to the session's controller under their fixed names and
// links every port that joins them, the session and the byte stream. The
// references passed in are emptied: the controller owns the parts.
void CreateSessionComponents(StrellSshSession& session, const SshByteStreamEnd& end,
                             OwnPtr<StrellSshTransport>& transport, OwnPtr<StrellSshClientUserAuth>& userAuth);
// The same with the connection component ("connection"): its rows of the
// link table, and the session's lifeline stored in its in 1.
void CreateSessionComponents(StrellSshSession& session, const SshByteStreamEnd& end,
                             OwnPtr<StrellSshTransport>& transport, OwnPtr<StrellSshClientUserAuth>& userAuth,
                             OwnPtr<StrellSshConnection>& connection);

class StrellSshSession : public StrellComponent {
 public:
  StrellSshSession();

  // Takes the session out of the four byte-count paths, then runs the
  // client's body.
  void Run() override;
  virtual void RunClient() = 0;

  // In-ports 1 to 10.
  AutoInPort<QtError> m_inLifeline;  // discards every quantum: only the link matters
  AutoInPort<QtError> m_inDisconnectTimeoutError;
  AutoInPort<QtError> m_inChannelError;
  AutoInPort<QtError> m_inRequestHandlerError;
  AutoInPort<QtSshObfsStatus> m_inObfsStatus;
  AutoInPort<QtSshVersionVerify> m_inVersionVerify;
  AutoInPort<QtSshUnimplemented> m_inUnimplemented;
  AutoInPort<QtSshDebug> m_inDebug;
  AutoInPort<QtSshXeAddInfo> m_inXeAddInfo;
  AutoInPort<QtSshUserAuthSuccess> m_inUserAuthSuccess;
  // Out-ports 1 to 19.
  AutoOutPort<QtSshAlgs> m_outAlgs;
  AutoOutPort<QtSshObfuscation> m_outObfuscation;
  AutoOutPort<QtStr> m_outLocalVersion;
  AutoOutPort<QtAbort> m_outAbort;
  AutoOutPort<QtError> m_outStreamError;
  AutoOutPort<QtSshOptions> m_outOptions;
  AutoOutPort<QtSshDebugOptions> m_outDebugOptions;
  AutoOutPort<QtSshSendRequest> m_outSendRequest;
  AutoOutPort<QtSshAddRequestHandlerFactory> m_outAddRequestHandlerFactory;
  AutoOutPort<QtSshRemoveRequestHandlerFactory> m_outRemoveRequestHandlerFactory;
  AutoOutPort<QtSshSendChannelOpen> m_outSendChannelOpen;
  AutoOutPort<QtSshAddRemoteChannelFactory> m_outAddRemoteChannelFactory;
  AutoOutPort<QtSshRemoveRemoteChannelFactory> m_outRemoveRemoteChannelFactory;
  AutoOutPort<QtSshShutdownHigherLayers> m_outShutdownHigherLayers;
  AutoOutPort<QtError> m_outDisconnect;
  AutoOutPort<QtBytesCount> m_outBytesReceived;
  AutoOutPort<QtBytesCount> m_outBytesSent;
  AutoOutPort<QtBytesCount> m_outDecoderCount;
  AutoOutPort<QtBytesCount> m_outEncoderCount;
  // In-ports 11 to 14, each paired with out 16 to 19.
  AutoInPort<QtBytesCount> m_inBytesReceived;
  AutoInPort<QtBytesCount> m_inBytesSent;
  AutoInPort<QtBytesCount> m_inDecoderCount;
  AutoInPort<QtBytesCount> m_inEncoderCount;

  // Given to the decoder (SshArrivalClock.h); null: nobody watches.
  RefPtr<SshArrivalClock> m_arrivalClock;
};
