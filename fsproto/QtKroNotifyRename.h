// QtKroNotifyRename: a rename moved a file, possibly from one mount to another.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroNotifyRename : public QuantumS {
  KRO_QUANTUM(QtKroNotifyRename, 80,
              (m_oldHandlerIdx, Word32),
              (m_newHandlerIdx, Word32),
              (m_oldNativePath, Member<QtStr>),
              (m_newNativePath, Member<QtStr>))

 public:
  QtKroNotifyRename() = default;
  QtKroNotifyRename(uint32_t oldHandlerIdx, uint32_t newHandlerIdx, RefPtr<QtStr> oldNativePath,
                    RefPtr<QtStr> newNativePath)
      : m_oldHandlerIdx(oldHandlerIdx),
        m_newHandlerIdx(newHandlerIdx),
        m_oldNativePath(static_cast<RefPtr<QtStr>&&>(oldNativePath)),
        m_newNativePath(static_cast<RefPtr<QtStr>&&>(newNativePath)) {}
};
