/*
 * Defines the standard-error message, which holds a single byte block.
 */
#include "link/QtSubsysStdErr.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysStdErr)
