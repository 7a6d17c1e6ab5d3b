/*
 * Defines the message whose single field is a settings tree.
 */
#include "link/QtSubsysKro.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysKro)
