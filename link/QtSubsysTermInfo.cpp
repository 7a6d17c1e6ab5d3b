/*
 * Defines the terminal description, 80 by 24 unless set otherwise.
 */
#include "link/QtSubsysTermInfo.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysTermInfo)
