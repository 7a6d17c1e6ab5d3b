// QtKroPosixPermReply: the POSIX permission bits for directories and for files.
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/KroWire.h"

class QtKroPosixPermReply : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroPosixPermReply, 64,
                        (m_posixPermDir, Word16),
                        (m_posixPermFile, Word16))
};
