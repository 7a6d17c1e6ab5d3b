/*
 * Defines the quantum methods of QtConnect over the header's six fields.
 */
#include "framework/quanta/QtConnect.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtConnect)
