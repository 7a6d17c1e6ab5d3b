/*
 * Defines the quantum methods of QtConnectProxy, whose target is a nested QtConnect.
 */
#include "framework/quanta/QtConnectProxy.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtConnectProxy)
