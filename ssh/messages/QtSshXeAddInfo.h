// QtSshXeAddInfo: the additional information that the cryptography module
// returned from a Diffie-Hellman or ECDH agreement step, with the step and
// whether it succeeded; the client session logs it.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/messages/SshWire.h"

class QtSshXeAddInfo : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshXeAddInfo, 0,
                        (m_step, Enum<XeAddInfoStep>),
                        (m_success, Bool),
                        (m_addInfo, ssh::Text))
};
