// QtSubsysUpload: the server-link copy of the file system's upload notice:
// which kind of provider and mount served the file, its native path, what
// the upload did to it, how many bytes were written and how it ended.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "link/SubsysEnums.h"

class QtSubsysUpload : public QuantumS {
  KRO_QUANTUM(QtSubsysUpload, 88,
              (m_provider, SubsysProvider8, SubsysProvider::DllProvider),
              (m_mountPath, Member<QtStr>),
              (m_rootPath, Member<QtStr>),
              (m_nativePath, Member<QtStr>),
              (m_removed, Bool, false),
              (m_createdNewFile, Bool, false),
              (m_resizedFile, Bool, false),
              (m_bytesWritten, Word64, 0),
              (m_endedBy, SubsysEndedBy8, SubsysEndedBy::Unknown))

 public:
  QtSubsysUpload() = default;
  QtSubsysUpload(SubsysProvider provider, RefPtr<QtStr> mountPath, RefPtr<QtStr> rootPath,
                 RefPtr<QtStr> nativePath, bool removed, bool createdNewFile, bool resizedFile,
                 uint64_t bytesWritten, SubsysEndedBy endedBy)
      : m_provider(provider),
        m_mountPath(static_cast<RefPtr<QtStr>&&>(mountPath)),
        m_rootPath(static_cast<RefPtr<QtStr>&&>(rootPath)),
        m_nativePath(static_cast<RefPtr<QtStr>&&>(nativePath)),
        m_removed(removed),
        m_createdNewFile(createdNewFile),
        m_resizedFile(resizedFile),
        m_bytesWritten(bytesWritten),
        m_endedBy(endedBy) {}
};
