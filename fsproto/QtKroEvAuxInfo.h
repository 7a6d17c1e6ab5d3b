// QtKroEvAuxInfo: one item of auxiliary information from the event handler: its
// kind and a QtKroEvAuxError, QtKroEvAuxNr or QtKroEvAuxStr.
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/KroContentTypes.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroEvAuxInfo : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroEvAuxInfo, 64,
                        (m_type, Enum<KroEvAuxInfoWire>),
                        (m_content, kro::EvAuxContent))
};
