// QtKroLink: creates a symbolic (m_symlink) or hard link to m_existingPath.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroLink : public QuantumS {
  KRO_QUANTUM(QtKroLink, 80,
              (m_newLinkPath, Member<QtStr>),
              (m_existingPath, Member<QtStr>),
              (m_symlink, Bool, false),
              (m_reqPathType, ByteEnum<KroReqPathTypeWire>))

 public:
  QtKroLink() = default;
  QtKroLink(RefPtr<QtStr> newLinkPath, RefPtr<QtStr> existingPath, bool symlink, KroReqPathType reqPathType)
      : m_newLinkPath(static_cast<RefPtr<QtStr>&&>(newLinkPath)),
        m_existingPath(static_cast<RefPtr<QtStr>&&>(existingPath)),
        m_symlink(symlink),
        m_reqPathType(reqPathType) {}
};
