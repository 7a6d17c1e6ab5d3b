// QtSshVersionVerify: the packet decoder asks the client session whether the
// connection may go on with the peer's version line, exactly as received.
// The answer is a QtSshVersionVerified on m_outVersionVerified, a refusal a
// QtError on m_outVersionVerifyError; the ports never travel.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtError.h"
#include "ssh/messages/QtSshVersionVerified.h"
#include "ssh/messages/SshWire.h"

class QtSshVersionVerify : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshVersionVerify, 0,
                        (m_versionUnsanitized, ssh::Text),
                        (m_outVersionVerified, Local<QtOutPort<QtSshVersionVerified>>),
                        (m_outVersionVerifyError, Local<QtOutPort<QtError>>))
};
