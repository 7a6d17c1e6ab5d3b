// QtSubsysSftp: the SSH server's selection of SFTP: the client's version
// string as received, the version-3 limit, the POSIX permission bits shown
// for directories and files whose attributes carry none, the file-system
// settings tree and how listings show times.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtNameValueTree.h"
#include "framework/quanta/QtStr.h"
#include "link/SubsysEnums.h"

class QtSubsysSftp : public QuantumS {
  KRO_QUANTUM(QtSubsysSftp, 72,
              (m_remoteVersionUnsanitized, Member<QtStr>),
              (m_limitToSftp3, Bool, false),
              (m_posixPermDir, Word16, 0),
              (m_posixPermFile, Word16, 0),
              (m_kroParams, Member<QtNameValueTree>),
              (m_displayTime, SubsysSftpDisplayTime8, SubsysSftpDisplayTimeType::ServerLocalTime))

 public:
  QtSubsysSftp() = default;
};
