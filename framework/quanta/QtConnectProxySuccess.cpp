/*
 * Defines the quantum methods of QtConnectProxySuccess over its host and port.
 */
#include "framework/quanta/QtConnectProxySuccess.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtConnectProxySuccess)
