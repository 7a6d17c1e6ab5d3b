/*
 * Expands KRO_QUANTUM_DEFINE for QtAccepted, whose socket stays process-local.
 */
#include "framework/quanta/QtAccepted.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtAccepted)
