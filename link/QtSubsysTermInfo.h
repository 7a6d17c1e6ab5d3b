// QtSubsysTermInfo: the client's terminal description for a terminal-bridge
// session: type, code page, escape delay, sizes and the terminal modes
// carried as they are. Travels only inside a QtSubsysQuillos.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"

class QtSubsysTermInfo : public QuantumS {
  KRO_QUANTUM(QtSubsysTermInfo, 88,
              (m_term, Member<QtStr>),
              (m_codePage, Word32, 65001),
              (m_escDelayMs, Word32, 0),
              (m_maxWidth, Word32, 9999),
              (m_maxHeight, Word32, 9999),
              (m_width, Word32, 80),
              (m_height, Word32, 24),
              (m_modes, Member<QtBytes>))

 public:
  QtSubsysTermInfo() = default;
};
