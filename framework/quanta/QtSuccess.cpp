/*
 * Defines the quantum methods of QtSuccess over an empty field list.
 */
#include "framework/quanta/QtSuccess.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSuccess)
