/*
 * Defines the quantum methods of QtListenPort over its single Word16 field.
 */
#include "framework/quanta/QtListenPort.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtListenPort)
