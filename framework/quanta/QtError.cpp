#include "framework/quanta/QtError.h"

#include "framework/QuantumCodec.h"

ncwstring ErrClsWire::Text(ErrCls v) {
  const WCHAR* t = ErrClsText(v);
  if (*t) return ncwstring(t);
  ncwstring out(u"ErrCls.");
  AppendDecimal(out, static_cast<uint32_t>(v));
  return out;
}

KRO_QUANTUM_DEFINE(QtError)
