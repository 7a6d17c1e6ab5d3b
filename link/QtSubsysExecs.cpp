/*
 * Defines the exec request message; nothing here runs the command.
 */
#include "link/QtSubsysExecs.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysExecs)
