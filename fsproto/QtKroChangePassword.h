// QtKroChangePassword: internal: changes the user's password. Dumps show the
// length of each password, never the text.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroChangePassword : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroChangePassword, 64,
                        (m_curPassword, kro::SecretText),
                        (m_newPassword, kro::SecretText))
};
