/*
 * Defines the window-size message, 80 by 24 unless set otherwise.
 */
#include "link/QtSubsysWindowChange.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysWindowChange)
