// The generated operations of the response contents (framework/QuantumCodec.h).
#include "fsproto/QtKroCheckFileReply.h"
#include "fsproto/QtKroClientVersionReply.h"
#include "fsproto/QtKroData.h"
#include "fsproto/QtKroHandle.h"
#include "fsproto/QtKroPosixPermReply.h"
#include "fsproto/QtKroSpaceAvailReply.h"
#include "fsproto/QtKroStatus.h"
#include "fsproto/QtKroStatvfsReply.h"
#include "fsproto/QtKroWinPathReply.h"

#include "framework/QuantumCodec.h"

// Expands the codec definitions of nine classes that answer requests with something other than
// attribute or name records. KroWire.h counts 12 response classes, so these nine are not the full
// set that kro::ResponseContent admits.
KRO_QUANTUM_DEFINE(QtKroStatus)
KRO_QUANTUM_DEFINE(QtKroHandle)
KRO_QUANTUM_DEFINE(QtKroData)
KRO_QUANTUM_DEFINE(QtKroCheckFileReply)
KRO_QUANTUM_DEFINE(QtKroSpaceAvailReply)
KRO_QUANTUM_DEFINE(QtKroStatvfsReply)
KRO_QUANTUM_DEFINE(QtKroWinPathReply)
KRO_QUANTUM_DEFINE(QtKroPosixPermReply)
KRO_QUANTUM_DEFINE(QtKroClientVersionReply)
