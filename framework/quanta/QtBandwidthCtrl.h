// QtBandwidthCtrl: sets (m_maxBytesPerSecond > 0) or clears (0) the
// bandwidth limit of a socket reader or writer. Components given the same
// non-empty m_sharingId share one limit; a null or empty one gives the
// component a limit of its own.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtBandwidthCtrl : public QuantumS {
  KRO_QUANTUM(QtBandwidthCtrl, 72,
              (m_sharingId, Member<QtStr>),
              (m_maxBytesPerSecond, Word64, 0))

 public:
  QtBandwidthCtrl() = default;
};
