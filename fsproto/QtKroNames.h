// QtKroNames: a batch of directory entries; m_endOfList when no more follow.
#pragma once

#include "framework/QtVect.h"
#include "framework/QuantumDecl.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroName.h"

class QtKroNames : public QuantumS {
  KRO_QUANTUM(QtKroNames, 64,
              (m_names, Member<QtVectS<QtKroName>>),
              (m_endOfList, Bool, false))

 public:
  QtKroNames() = default;
  QtKroNames(RefPtr<QtVectS<QtKroName>> names, bool endOfList)
      : m_names(static_cast<RefPtr<QtVectS<QtKroName>>&&>(names)), m_endOfList(endOfList) {}
};
