/*
 * Defines the password reply, a request id beside a nested QtKroStatus.
 */
#include "link/QtSubsysPasswdReply.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysPasswdReply)
