/*
 * Defines the terminal geometry: by default an 80x100 buffer, 80x25 window.
 */
#include "link/QtSubsysTrterm.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSubsysTrterm)
