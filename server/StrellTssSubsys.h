// StrellTssSubsys: the base of the front-end component, holding its ports
// towards the SSH server. The in-ports receive what the control and
// standard-input demultiplexers decode; the out-ports feed the
// standard-output and standard-error multiplexers. The four per-pipe error
// in-ports are plain ports: the pipe set-up registers them with the
// component and links each to the error out-port of its pipe's
// (de)multiplexer, so they take part in waits only from then on.
#pragma once

#include "framework/StrellComponent.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"
#include "framework/quanta/QtExitCode.h"
#include "link/QtSubsysAgentFwd.h"
#include "link/QtSubsysCtrlEvent.h"
#include "link/QtSubsysExecs.h"
#include "link/QtSubsysKro.h"
#include "link/QtSubsysLog.h"
#include "link/QtSubsysPasswd.h"
#include "link/QtSubsysPasswdReply.h"
#include "link/QtSubsysQuillos.h"
#include "link/QtSubsysScp.h"
#include "link/QtSubsysSftp.h"
#include "link/QtSubsysStdEof.h"
#include "link/QtSubsysStdErr.h"
#include "link/QtSubsysUpload.h"
#include "link/QtSubsysWindowChange.h"

class StrellTssSubsys : public StrellComponent {
 public:
  StrellTssSubsys();
  ~StrellTssSubsys() override;

  // Control pipe.
  AutoInPort<QtEof> m_inCtrlEof;  // end of the control stream
  AutoInPort<QtSubsysPasswdReply> m_inPasswdReply;
  AutoInPort<QtSubsysKro> m_inSubsysKro;
  AutoInPort<QtSubsysSftp> m_inSubsysSftp;
  AutoInPort<QtSubsysScp> m_inSubsysScp;
  AutoInPort<QtSubsysQuillos> m_inSubsysQuillos;
  AutoInPort<QtSubsysExecs> m_inSubsysExecs;
  AutoInPort<QtSubsysAgentFwd> m_inSubsysAgentFwd;
  // Standard input.
  AutoInPort<QtEof> m_inStdInEof;  // end of the standard-input stream
  AutoInPort<QtBytes> m_inStdInBytes;
  AutoInPort<QtSubsysStdEof> m_inStdInStdEof;  // end of the client's data
  AutoInPort<QtSubsysWindowChange> m_inWindowChange;
  AutoInPort<QtSubsysCtrlEvent> m_inCtrlEvent;
  // Standard output.
  AutoOutPort<QtEof> m_outStdOutEof;
  AutoOutPort<QtBytes> m_outStdOutBytes;
  AutoOutPort<QtSubsysStdErr> m_outStdErr;
  AutoOutPort<QtSubsysStdEof> m_outStdOutStdEof;
  AutoOutPort<QtExitCode> m_outExitCode;
  // Standard error.
  AutoOutPort<QtEof> m_outStdErrEof;
  AutoOutPort<QtSubsysLog> m_outSubsysLog;
  AutoOutPort<QtSubsysUpload> m_outSubsysUpload;
  AutoOutPort<QtSubsysPasswd> m_outSubsysPasswd;

  // Errors of the control, standard-input, standard-output and
  // standard-error pipes.
  TypedInPort<QtError> m_inCtrlError;
  TypedInPort<QtError> m_inStdInError;
  TypedInPort<QtError> m_inStdOutError;
  TypedInPort<QtError> m_inStdErrError;
};
