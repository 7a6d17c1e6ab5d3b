/*
 * Adds the sixteen server-link message classes to the caller's registry in one template call.
 */
#include "link/RegisterLinkQuanta.h"

#include "framework/QuantumRegistry.h"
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
#include "link/QtSubsysTermInfo.h"
#include "link/QtSubsysTrterm.h"
#include "link/QtSubsysUpload.h"
#include "link/QtSubsysWindowChange.h"

void RegisterLinkQuanta(QuantumRegistry& r) {
  // A new message class needs its header included above and its name in this list. QtSubsysTrterm
  // and QtSubsysTermInfo are listed too, although they travel only as fields of QtSubsysQuillos.
  RegisterQuantumClasses<QtSubsysKro, QtSubsysSftp, QtSubsysScp, QtSubsysTrterm, QtSubsysTermInfo, QtSubsysQuillos,
                         QtSubsysExecs, QtSubsysAgentFwd, QtSubsysWindowChange, QtSubsysCtrlEvent, QtSubsysStdErr,
                         QtSubsysLog, QtSubsysUpload, QtSubsysPasswd, QtSubsysPasswdReply, QtSubsysStdEof>(r);
}
