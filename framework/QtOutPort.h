// QtOutPort<T>: a quantum that carries an out-port for quanta of class T, so
// that a component can hand another one a port to answer on (the reply port
// of a bind acknowledgement, the acknowledgement port of acknowledged data).
// It never leaves the process: not serialisable, never registered.
#pragma once

#include <cstdint>

#include "framework/QtVect.h"
#include "framework/Quantum.h"
#include "framework/StrellOutPort.h"

template <class T>
class QtOutPort : public virtual Quantum, public TypedOutPort<T> {
 public:
  QtOutPort() = default;

  static SeqPtr<char> QtTypeId() {
    static const ncstring id = ComposeTypeId("QtOutPort", QuantumTypeIdOf<T>());
    return id.AsSeq();
  }

  SeqPtr<char> GetTypeId() const override { return QtTypeId(); }
  uint64_t Footprint() const override { return 120; }
  // The type name, ": 0x" and the object's address in upper-case hexadecimal.
  ncwstring Dump(DumpIndent, bool) const override { return DumpOutPortQuantum(QtTypeId(), this); }
};
