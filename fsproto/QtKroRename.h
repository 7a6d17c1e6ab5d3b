// QtKroRename: renames or moves m_oldPath to m_newPath (KroRenameFlag bits).
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroRename : public QuantumS {
  KRO_QUANTUM(QtKroRename, 80,
              (m_oldPath, Member<QtStr>),
              (m_newPath, Member<QtStr>),
              (m_flags, Word32),
              (m_reqPathType, ByteEnum<KroReqPathTypeWire>))

 public:
  QtKroRename() = default;
  QtKroRename(RefPtr<QtStr> oldPath, RefPtr<QtStr> newPath, uint32_t flags, KroReqPathType reqPathType)
      : m_oldPath(static_cast<RefPtr<QtStr>&&>(oldPath)),
        m_newPath(static_cast<RefPtr<QtStr>&&>(newPath)),
        m_flags(flags),
        m_reqPathType(reqPathType) {}
};
