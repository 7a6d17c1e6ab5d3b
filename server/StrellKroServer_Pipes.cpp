// The front end's four pipes to the SSH server (server/ServerPipes.h).
#include "server/ServerPipes.h"
#include "server/StrellKroServer.h"

// Hands the addresses of the front end's own ports to SetUpServerPipes; the list goes by position,
// so two swapped ports of one type would still compile but trade their traffic.
void StrellKroServer::SetUpPipes() {
  const ServerPipePorts ports{
      &m_inCtrlEof,     &m_inPasswdReply,   &m_inSubsysKro,     &m_inSubsysSftp,    &m_inSubsysScp,
      &m_inSubsysQuillos, &m_inSubsysExecs, &m_inSubsysAgentFwd, &m_inStdInEof,     &m_inStdInBytes,
      &m_inStdInStdEof, &m_inWindowChange,  &m_inCtrlEvent,     &m_outStdOutEof,    &m_outStdOutBytes,
      &m_outStdErr,     &m_outStdOutStdEof, &m_outExitCode,     &m_outStdErrEof,    &m_outSubsysLog,
      &m_outSubsysUpload, &m_outSubsysPasswd, &m_inCtrlError,   &m_inStdInError,    &m_inStdOutError,
      &m_inStdErrError};
  // This caller picks no handles itself: the struct goes in with its default values.
  SetUpServerPipes(*this, ports, ServerPipeHandles{});
}
