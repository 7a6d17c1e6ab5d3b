// QtSubsysKro: the SSH server's selection of the internal file-system
// protocol, with the file-system settings tree that the front end hands to
// the virtual file-system root unchanged.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtNameValueTree.h"

class QtSubsysKro : public QuantumS {
  KRO_QUANTUM(QtSubsysKro, 56,
              (m_kroParams, Member<QtNameValueTree>))

 public:
  QtSubsysKro() = default;
};
