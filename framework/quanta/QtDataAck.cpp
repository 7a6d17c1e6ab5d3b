/*
 * Defines the quantum methods of QtDataAck, with its reply port kept process-local.
 */
#include "framework/quanta/QtDataAck.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtDataAck)
