// QtSubsysUpload: the server-link copy of the file system's upload notice:
// which kind of provider and mount served the file, its native path, what
// the upload did to it, how many bytes were written and how it ended.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "link/SubsysEnums.h"

class QtSubsysUpload : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSubsysUpload, 88,
                        (m_provider, Enum8<SubsysProvider>, SubsysProvider::DllProvider),
                        (m_mountPath, Member<QtStr>),
                        (m_rootPath, Member<QtStr>),
                        (m_nativePath, Member<QtStr>),
                        (m_removed, Bool, false),
                        (m_createdNewFile, Bool, false),
                        (m_resizedFile, Bool, false),
                        (m_bytesWritten, Word64, 0),
                        (m_endedBy, Enum8<SubsysEndedBy>, SubsysEndedBy::Unknown))
};
