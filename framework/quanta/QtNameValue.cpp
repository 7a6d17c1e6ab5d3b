/*
 * Defines the quantum methods of QtNameValue over its two text members.
 */
#include "framework/quanta/QtNameValue.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtNameValue)
