/*
 * Defines the SCP selection message, with the command as last field.
 */
#include "link/QtSubsysScp.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysScp)
