// The generated operations of the session, log, notification and event-handler messages (framework/QuantumCodec.h).
#include "fsproto/QtKroEof.h"
#include "fsproto/QtKroEvAuxError.h"
#include "fsproto/QtKroEvAuxInfo.h"
#include "fsproto/QtKroEvAuxNr.h"
#include "fsproto/QtKroEvAuxStr.h"
#include "fsproto/QtKroInit.h"
#include "fsproto/QtKroLog.h"
#include "fsproto/QtKroLogConfirm.h"
#include "fsproto/QtKroNotifyRemove.h"
#include "fsproto/QtKroNotifyRename.h"
#include "fsproto/QtKroNotifyTransfer.h"
#include "fsproto/QtKroUpload.h"

#include "framework/QuantumCodec.h"

// Expands the codec definitions of messages that are not request or response contents. Not every
// member crosses the wire: the ports in QtKroInit and QtKroLog are Local and stay in the process.
// QtKroEvAuxInfo wraps one of the other three QtKroEvAux classes as its content.
KRO_QUANTUM_DEFINE(QtKroInit)
KRO_QUANTUM_DEFINE(QtKroEof)
KRO_QUANTUM_DEFINE(QtKroLog)
KRO_QUANTUM_DEFINE(QtKroLogConfirm)
KRO_QUANTUM_DEFINE(QtKroUpload)
KRO_QUANTUM_DEFINE(QtKroNotifyRemove)
KRO_QUANTUM_DEFINE(QtKroNotifyRename)
KRO_QUANTUM_DEFINE(QtKroNotifyTransfer)
KRO_QUANTUM_DEFINE(QtKroEvAuxInfo)
KRO_QUANTUM_DEFINE(QtKroEvAuxError)
KRO_QUANTUM_DEFINE(QtKroEvAuxNr)
KRO_QUANTUM_DEFINE(QtKroEvAuxStr)
