// QtSubsysQuillos: the SSH server's request for a terminal-bridge session:
// what to run and how, the bridging helper program, the starting directory,
// the terminal's geometry and description, POSIX permission bits, the
// file-system settings and how messages are interleaved. This process does
// not run terminal sessions; it decodes the request so that the control
// pipe stays intact.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtNameValueTree.h"
#include "framework/quanta/QtStr.h"
#include "link/QtSubsysTermInfo.h"
#include "link/QtSubsysTrterm.h"
#include "link/SubsysEnums.h"

class QtSubsysQuillos : public QuantumS {
  KRO_QUANTUM(QtSubsysQuillos, 136,
              (m_remoteVersionUnsanitized, Member<QtStr>),
              (m_options, Word32, 0),
              (m_quillohPath, Member<QtStr>),
              (m_initDir, Member<QtStr>),
              (m_command, Member<QtStr>),
              (m_execType, SubsysExecType8, SubsysExecType::Shell),
              (m_execRequest, Member<QtStr>),
              (m_trterm, Member<QtSubsysTrterm>),
              (m_termInfo, Member<QtSubsysTermInfo>),
              (m_posixPermDir, Word16, 0),
              (m_posixPermFile, Word16, 0),
              (m_kroParams, Member<QtNameValueTree>),
              (m_msgsInterleave, Word32, 8192),
              (m_msgsWaitDelayMs, Word32, 20))

 public:
  QtSubsysQuillos() = default;
};
