/*
 * Binds each automatic port to the component that owns it by passing this to the port's
 * constructor. The four pipe error ports are plain ports and are left out of the list, because the
 * pipe set-up registers them later.
 */
#include "server/StrellTssSubsys.h"

StrellTssSubsys::StrellTssSubsys()
    : m_inCtrlEof(this),
      m_inPasswdReply(this),
      m_inSubsysKro(this),
      m_inSubsysSftp(this),
      m_inSubsysScp(this),
      m_inSubsysQuillos(this),
      m_inSubsysExecs(this),
      m_inSubsysAgentFwd(this),
      m_inStdInEof(this),
      m_inStdInBytes(this),
      m_inStdInStdEof(this),
      m_inWindowChange(this),
      m_inCtrlEvent(this),
      m_outStdOutEof(this),
      m_outStdOutBytes(this),
      m_outStdErr(this),
      m_outStdOutStdEof(this),
      m_outExitCode(this),
      m_outStdErrEof(this),
      m_outSubsysLog(this),
      m_outSubsysUpload(this),
      m_outSubsysPasswd(this) {}

StrellTssSubsys::~StrellTssSubsys() = default;
