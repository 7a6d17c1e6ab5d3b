/*
 * Defines the password-change message, a request id beside a nested QtKroChangePassword.
 */
#include "link/QtSubsysPasswd.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysPasswd)
