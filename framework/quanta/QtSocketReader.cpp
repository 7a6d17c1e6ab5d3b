/*
 * Defines the quantum methods of QtSocketReader, with its socket kept process-local.
 */
#include "framework/quanta/QtSocketReader.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtSocketReader)
