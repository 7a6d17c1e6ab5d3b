// QtKroFileCopy: copies a file, replacing an existing destination only with
// m_overwrite.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroFileCopy : public QuantumS {
  KRO_QUANTUM(QtKroFileCopy, 72,
              (m_srcFileName, Member<QtStr>),
              (m_dstFileName, Member<QtStr>),
              (m_overwrite, Bool, false))

 public:
  QtKroFileCopy() = default;
  QtKroFileCopy(RefPtr<QtStr> srcFileName, RefPtr<QtStr> dstFileName, bool overwrite)
      : m_srcFileName(static_cast<RefPtr<QtStr>&&>(srcFileName)),
        m_dstFileName(static_cast<RefPtr<QtStr>&&>(dstFileName)),
        m_overwrite(overwrite) {}
};
