/*
 * Defines the end-of-stream message, which declares no fields.
 */
#include "link/QtSubsysStdEof.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysStdEof)
