/*
 * Defines the terminal-bridge request, which nests QtSubsysTrterm and QtSubsysTermInfo.
 */
#include "link/QtSubsysQuillos.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysQuillos)
