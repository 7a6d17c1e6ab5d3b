/*
 * Defines the quantum methods of QtDatagramSendError, which nests datagram and error.
 */
#include "framework/quanta/QtDatagramSendError.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtDatagramSendError)
