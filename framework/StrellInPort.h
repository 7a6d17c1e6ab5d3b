// In-ports: a port, the store of quanta it has received and the list of the
// out-ports that feed it.
#pragma once

#include <typeinfo>

#include "base/basic_ncstring.h"
#include "framework/QuantaStore.h"
#include "framework/StrellPort.h"

class InPort : public StrellPort, public QuantaStore, public EndPointList<OutPort> {
 public:
  explicit InPort(int32_t flags = 0) : QuantaStore(flags) {}
  // Unlinks the port from every out-port that feeds it and takes it out of
  // its owner's port list; never throws.
  ~InPort() override;

  bool IsCompatible(OutPort* peer) const override;

  // Size and Clear name the store; the peer list is reached as
  // EndPointList<OutPort>.
  using QuantaStore::Clear;
  using QuantaStore::Size;

  // Some component other than the owner has waited on the port: a put
  // here may end a wait that the owner's wake-up does not show.
  bool m_foreignWaited = false;
};

// The name of an in-port for traces: the owner's name, "[External inPort]"
// for a port no component owns, "[Null inPort]" for a null pointer.
basic_ncstring<WCHAR> InPortDisplayName(const InPort* port);

// An in-port for quanta of class T (or classes derived from it).
template <class T>
class TypedInPort : public InPort {
 public:
  explicit TypedInPort(int32_t flags = 0) : InPort(flags) {}

  SeqPtr<char> GetTypeName() const override { return QuantumTypeIdOf<T>(); }

  bool AcceptsQuantum(const RefPtr<Quantum>& q) const override {
    const Quantum* p = q.Get();
    if (!p) return false;
    // The exact class is the common case and needs no cast.
    if (typeid(*p) == typeid(T)) return true;
    return dynamic_cast<const T*>(p) != nullptr;
  }
};
