// QtSftpFSetStat: FSETSTAT: the handle and the attributes to apply.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "sftp/messages/QtSftpAttrs.h"

class QtSftpFSetStat : public QuantumS {
  KRO_QUANTUM(QtSftpFSetStat, 48,
              (m_handle, Member<QtBytes>),
              (m_attrs, Member<QtSftpAttrs>))
 public:
  QtSftpFSetStat() = default;
  QtSftpFSetStat(const RefPtr<QtBytes>& handle, const RefPtr<QtSftpAttrs>& attrs)
      : m_handle(handle), m_attrs(attrs) {}

  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpFSetStat* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpFSetStat*>(q.Get()); }
};
