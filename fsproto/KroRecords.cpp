// The generated operations of the attribute, name and access-control records (framework/QuantumCodec.h).
#include "fsproto/QtKroAce.h"
#include "fsproto/QtKroAcl.h"
#include "fsproto/QtKroAttrs.h"
#include "fsproto/QtKroName.h"
#include "fsproto/QtKroNames.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtKroAttrs)
KRO_QUANTUM_DEFINE(QtKroName)
KRO_QUANTUM_DEFINE(QtKroNames)
KRO_QUANTUM_DEFINE(QtKroAcl)
KRO_QUANTUM_DEFINE(QtKroAce)
