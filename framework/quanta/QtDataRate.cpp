/*
 * Defines the quantum methods of QtDataRate over its single Float64 field.
 */
#include "framework/quanta/QtDataRate.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtDataRate)
