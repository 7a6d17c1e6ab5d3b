/*
 * Defines the quantum methods of QtError and its error class's dump text.
 */
#include "framework/quanta/QtError.h"

#include "framework/QuantumCodec.h"

ncwstring ErrClsWire::Text(ErrCls v) { return ErrClsToText(v); }

KRO_QUANTUM_DEFINE(QtError)
