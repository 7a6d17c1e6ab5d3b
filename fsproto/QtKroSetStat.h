// QtKroSetStat: sets the attributes whose valid flags are set on a path;
// m_reqPathType says what the path must name.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroAttrs.h"

class QtKroSetStat : public QuantumS {
  KRO_QUANTUM(QtKroSetStat, 72,
              (m_path, Member<QtStr>),
              (m_attrs, Member<QtKroAttrs>),
              (m_reqPathType, ByteEnum<KroReqPathTypeWire>))

 public:
  QtKroSetStat() = default;
  QtKroSetStat(RefPtr<QtStr> path, RefPtr<QtKroAttrs> attrs, KroReqPathType reqPathType)
      : m_path(static_cast<RefPtr<QtStr>&&>(path)),
        m_attrs(static_cast<RefPtr<QtKroAttrs>&&>(attrs)),
        m_reqPathType(reqPathType) {}
};
