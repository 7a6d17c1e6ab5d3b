/*
 * Defines the SFTP selection message; display time defaults to ServerLocalTime.
 */
#include "link/QtSubsysSftp.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysSftp)
