// QtSubsysStdErr: bytes for the client's standard error stream, sent to the
// SSH server on standard output beside the client's ordinary data.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSubsysStdErr : public QuantumS {
  KRO_QUANTUM(QtSubsysStdErr, 56,
              (m_data, Member<QtBytes>))

 public:
  QtSubsysStdErr() = default;
  // Shares data with whoever built it.
  explicit QtSubsysStdErr(RefPtr<QtBytes> data) : m_data(static_cast<RefPtr<QtBytes>&&>(data)) {}
};
