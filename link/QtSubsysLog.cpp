/*
 * Defines the log message: two event ids and encoded bytes.
 */
#include "link/QtSubsysLog.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysLog)
