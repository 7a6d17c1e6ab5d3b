/*
 * Sets up the ports of the authentication step and, on each Work pass, keeps the first version
 * line, session identifier and SSPI result while draining service requests.
 */
#include "ssh/connection/StrellSshUserAuth.h"

#include "ssh/transport/SshComponentUtil.h"

StrellSshUserAuth::StrellSshUserAuth()
    : m_inPeerVersion(this),
      m_inSessionId(this),
      m_inSspiResult(this),
      m_inOutKexDone(this),
      m_inExtInfo(this),
      m_inServiceAccept(this),
      m_inServiceRequest(this),
      m_inAuthPackets(this),
      m_inOtherPackets(this),
      m_outServiceRequest(this),
      m_outAuthPackets(this),
      m_outAuthSuccess(this),
      m_outUnhandled(this),
      m_outConnectionPackets(this) {}

void StrellSshUserAuth::Discard(InPort& port) {
  // Dropping the taken reference is the whole effect; the loop ends when Take finds the port
  // empty.
  while (SshUtil::Take<Quantum>(GetController(), port)) {
  }
}

int32_t StrellSshUserAuth::Work() {
  StrellCtlST* ctl = GetController();
  if (!m_peerVersion) m_peerVersion = SshUtil::Take<QtStr>(ctl, m_inPeerVersion);
  if (!m_sessionId) m_sessionId = SshUtil::Take<QtSshSessionId>(ctl, m_inSessionId);
  if (!m_sspiResult) m_sspiResult = SshUtil::Take<QtSspiResult>(ctl, m_inSspiResult);
  Discard(m_inServiceRequest);
  return 0;
}
