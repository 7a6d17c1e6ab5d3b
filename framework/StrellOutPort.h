// Out-ports: a port and the list of the in-ports it feeds.
#pragma once

#include "base/basic_ncstring.h"
#include "framework/Quantum.h"
#include "framework/StrellPort.h"

class OutPort : public StrellPort, public EndPointList<InPort> {
 public:
  OutPort() = default;
  // Unlinks the port from every in-port it feeds and takes it out of its
  // owner's port list; never throws.
  ~OutPort() override;

  bool IsCompatible(InPort* peer) const override;
};

// The name of an out-port for traces: the owner's name, "[External outPort]"
// for a port no component owns, "[Null outPort]" for a null pointer.
basic_ncstring<WCHAR> OutPortDisplayName(const OutPort* port);

// An out-port for quanta of class T. OutPort is a virtual base so that a
// class deriving from several typed out-ports can share one port.
template <class T>
class TypedOutPort : public virtual OutPort {
 public:
  TypedOutPort() = default;
  SeqPtr<char> GetTypeName() const override { return QuantumTypeIdOf<T>(); }
};
