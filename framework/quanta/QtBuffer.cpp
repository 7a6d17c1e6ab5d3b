/*
 * Expands KRO_QUANTUM_DEFINE for QtBuffer, which carries three 32-bit sizes.
 */
#include "framework/quanta/QtBuffer.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtBuffer)
