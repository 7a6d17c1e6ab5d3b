/*
 * Defines the quantum methods of QtTrigger over an empty field list.
 */
#include "framework/quanta/QtTrigger.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtTrigger)
