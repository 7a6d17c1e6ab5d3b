/*
 * Defines the quantum methods of QtConnected, with its socket kept process-local.
 */
#include "framework/quanta/QtConnected.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtConnected)
