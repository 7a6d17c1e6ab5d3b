// QtSubsysExecs: the SSH server's request to run an exec, shell or custom
// subsystem for the client: the command and its kind, the starting
// directory, POSIX permission bits, the file-system settings and the
// client's version string. This process runs none of them; it decodes the
// request so that the control pipe stays intact.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtNameValueTree.h"
#include "framework/quanta/QtStr.h"
#include "link/SubsysEnums.h"

class QtSubsysExecs : public QuantumS {
  KRO_QUANTUM(QtSubsysExecs, 96,
              (m_remoteVersionUnsanitized, Member<QtStr>),
              (m_initDir, Member<QtStr>),
              (m_command, Member<QtStr>),
              (m_execType, SubsysExecType8, SubsysExecType::ExecRequest),
              (m_execRequest, Member<QtStr>),
              (m_posixPermDir, Word16, 0),
              (m_posixPermFile, Word16, 0),
              (m_kroParams, Member<QtNameValueTree>))

 public:
  QtSubsysExecs() = default;
};
