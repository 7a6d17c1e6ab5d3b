/*
 * Defines the quantum methods of QtDatagram over address, port and payload.
 */
#include "framework/quanta/QtDatagram.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtDatagram)
