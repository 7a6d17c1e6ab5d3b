/*
 * Defines the quantum methods of QtEof over an empty field list.
 */
#include "framework/quanta/QtEof.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtEof)
