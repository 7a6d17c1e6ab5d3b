/*
 * Expands KRO_QUANTUM_DEFINE for QtBindAck, whose reply port stays process-local.
 */
#include "framework/quanta/QtBindAck.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtBindAck)
