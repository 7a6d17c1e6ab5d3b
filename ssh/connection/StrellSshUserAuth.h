// StrellSshUserAuth: the ports of the user-authentication step of an SSH
// session, and the few quanta that the rest of the session hands to it once
// (the server's version line, the session identifier, the result of a GSS
// key exchange).
#pragma once

#include "framework/StrellComponent.h"
#include "framework/quanta/QtStr.h"
#include "ssh/messages/QtSshExtInfo.h"
#include "ssh/messages/QtSshInPacket.h"
#include "ssh/messages/QtSshOutKexDone.h"
#include "ssh/messages/QtSshOutPacket.h"
#include "ssh/messages/QtSshServiceAccept.h"
#include "ssh/messages/QtSshServiceRequest.h"
#include "ssh/messages/QtSshSessionId.h"
#include "ssh/messages/QtSshUserAuthSuccess.h"
#include "ssh/messages/QtSspiResult.h"

class StrellSshUserAuth : public StrellComponent {
 public:
  StrellSshUserAuth();
  // Holds the first version line, session identifier and SSPI result that
  // arrive, and drops service requests (the client never serves one).
  int32_t Work() override;

  AutoInPort<QtStr> m_inPeerVersion;
  AutoInPort<QtSshSessionId> m_inSessionId;
  AutoInPort<QtSspiResult> m_inSspiResult;
  AutoInPort<QtSshOutKexDone> m_inOutKexDone;
  AutoInPort<QtSshExtInfo> m_inExtInfo;
  AutoInPort<QtSshServiceAccept> m_inServiceAccept;
  AutoInPort<QtSshServiceRequest> m_inServiceRequest;
  AutoInPort<QtSshInPacket> m_inAuthPackets;
  AutoInPort<QtSshInPacket> m_inOtherPackets;

  AutoOutPort<QtSshOutPacket> m_outServiceRequest;
  AutoOutPort<QtSshOutPacket> m_outAuthPackets;
  AutoOutPort<QtSshUserAuthSuccess> m_outAuthSuccess;
  AutoOutPort<QtSshInPacket> m_outUnhandled;
  AutoOutPort<QtSshInPacket> m_outConnectionPackets;

 protected:
  void Discard(InPort& port);

  RefPtr<QtStr> m_peerVersion;
  RefPtr<QtSshSessionId> m_sessionId;
  RefPtr<QtSspiResult> m_sspiResult;
};
