/*
 * Defines the upload notice, whose ending is Unknown by default.
 */
#include "link/QtSubsysUpload.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysUpload)
