// QtSubsysTrterm: the buffer and window geometry of a terminal-bridge
// session's terminal and a block of version bytes carried as they are.
// Travels only inside a QtSubsysQuillos.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSubsysTrterm : public QuantumS {
  KRO_QUANTUM(QtSubsysTrterm, 80,
              (m_maxBufWidth, Word32, 9999),
              (m_maxBufHeight, Word32, 9999),
              (m_bufWidth, Word32, 80),
              (m_bufHeight, Word32, 100),
              (m_wndWidth, Word32, 80),
              (m_wndHeight, Word32, 25),
              (m_versions, Member<QtBytes>))

 public:
  QtSubsysTrterm() = default;
};
