// QtKroUpload: one finished or abandoned upload, as the front end reports it to
// the server.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroUpload : public QuantumS {
  KRO_QUANTUM(QtKroUpload, 120,
              (m_provider, ByteEnum<KroProviderWire>),
              (m_mountPath, Member<QtStr>),
              (m_rootPath, Member<QtStr>),
              (m_nativePath, Member<QtStr>),
              (m_removed, Bool, false),
              (m_createdNewFile, Bool, false),
              (m_resizedFile, Bool, false),
              (m_bytesWritten, Word64),
              (m_endedBy, ByteEnum<KroEndedByWire>))

 public:
  QtKroUpload() = default;
};
