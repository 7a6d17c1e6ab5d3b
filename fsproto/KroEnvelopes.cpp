// The generated operations of the envelopes (framework/QuantumCodec.h).
#include "fsproto/QtKroEvRequest.h"
#include "fsproto/QtKroEvResponse.h"
#include "fsproto/QtKroPlainRequest.h"
#include "fsproto/QtKroRequest.h"
#include "fsproto/QtKroResponse.h"

#include "framework/QuantumCodec.h"

// Expands the codec definitions of the outer messages; the plain and event-handler requests carry
// an m_type beside one content object.
KRO_QUANTUM_DEFINE(QtKroRequest)
KRO_QUANTUM_DEFINE(QtKroPlainRequest)
KRO_QUANTUM_DEFINE(QtKroResponse)
KRO_QUANTUM_DEFINE(QtKroEvRequest)
KRO_QUANTUM_DEFINE(QtKroEvResponse)
