/*
 * Defines the control-event message, whose body is one 32-bit code.
 */
#include "link/QtSubsysCtrlEvent.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysCtrlEvent)
