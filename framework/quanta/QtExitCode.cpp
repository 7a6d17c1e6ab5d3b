/*
 * Defines the quantum methods of QtExitCode over its single Word32 field.
 */
#include "framework/quanta/QtExitCode.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtExitCode)
