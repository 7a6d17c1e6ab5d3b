#include "framework/quanta/QtNameValueTree.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtNameValueTree)
