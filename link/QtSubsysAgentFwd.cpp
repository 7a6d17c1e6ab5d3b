/*
 * Defines the agent-forwarding settings message from its header's field list.
 */
#include "link/QtSubsysAgentFwd.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysAgentFwd)
