/*
 * Expands KRO_QUANTUM_DEFINE for QtAddTrigger, whose fields are both process-local.
 */
#include "framework/quanta/QtAddTrigger.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtAddTrigger)
