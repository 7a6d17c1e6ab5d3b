/*
 * Defines the quantum methods of QtBytesCount from the header's one-field list.
 */
#include "framework/quanta/QtBytesCount.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtBytesCount)
