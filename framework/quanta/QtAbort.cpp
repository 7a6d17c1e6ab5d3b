/*
 * Expands KRO_QUANTUM_DEFINE for QtAbort, a quantum without any fields.
 */
#include "framework/quanta/QtAbort.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtAbort)
