// QtKroUpload: one finished or abandoned upload, as the front end reports it to
// the server. The front end copies the nine fields, in this order, into the
// server-link upload message, whose constructor takes them one to one.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroUpload final : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroUpload, 120,
                        (m_provider, Enum8<KroProviderWire>),
                        (m_mountPath, ConstMember<QtStr>),
                        (m_rootPath, ConstMember<QtStr>),
                        (m_nativePath, ConstMember<QtStr>),
                        (m_removed, Bool, false),
                        (m_createdNewFile, Bool, false),
                        (m_resizedFile, Bool, false),
                        (m_bytesWritten, Word64),
                        (m_endedBy, Enum8<KroEndedByWire>))
};
