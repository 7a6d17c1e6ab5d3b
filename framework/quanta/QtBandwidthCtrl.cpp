/*
 * Expands KRO_QUANTUM_DEFINE for QtBandwidthCtrl, a sharing id and a rate.
 */
#include "framework/quanta/QtBandwidthCtrl.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE(QtBandwidthCtrl)
