// QtSpksStatus: a "status" response. The description and language tag are
// as the server sent them: whoever shows or logs them sanitises them first.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"
#include "ssh/messages/SpksEnums.h"

class QtSpksStatus : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSpksStatus, 0,
                        (m_statusCode, Enum<SpksStatusCode>, SpksStatusCode::Success),
                        (m_descUnsanitized, ssh::Text),
                        (m_langTagUnsanitized, ssh::Text))
};
