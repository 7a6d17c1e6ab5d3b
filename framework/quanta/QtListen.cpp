/*
 * Defines the quantum methods of QtListen over the header's eight fields.
 */
#include "framework/quanta/QtListen.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtListen)
