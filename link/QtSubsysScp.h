// QtSubsysScp: the SSH server's selection of SCP: the client's version
// string as received, the POSIX permission bits sent for directories and
// files, the file-system settings tree and the SCP command line the client
// asked for.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtNameValueTree.h"
#include "framework/quanta/QtStr.h"

class QtSubsysScp : public QuantumS {
  KRO_QUANTUM(QtSubsysScp, 80,
              (m_remoteVersionUnsanitized, Member<QtStr>),
              (m_posixPermDir, Word16, 0),
              (m_posixPermFile, Word16, 0),
              (m_kroParams, Member<QtNameValueTree>),
              (m_command, Member<QtStr>))

 public:
  QtSubsysScp() = default;
};
