#include <exception>

#include "framework/StrellComponent.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellInPort.h"
#include "framework/StrellOutPort.h"

bool SameTypeName(const StrellPort& a, const StrellPort& b) {
  SeqPtr<char> x = a.GetTypeName();
  SeqPtr<char> y = b.GetTypeName();
  if (x.size() != y.size()) return false;
  // Ports of one type mostly show the same name text: no compare then.
  return x.data() == y.data() || CompareSeq(x, y, SeqCmpBinary) == 0;
}

bool InPort::IsCompatible(OutPort* peer) const { return SameTypeName(*peer, *this); }
bool OutPort::IsCompatible(InPort* peer) const { return SameTypeName(*peer, *this); }

// A port keeps the controller that last linked it and may outlive it (a
// reply port inside a quantum kept after the run): the controller is asked
// to unlink the port only while the port still has links, so a port that
// has none never touches a controller that may be gone.
InPort::~InPort() {
  if (m_controller && EndPointList<OutPort>::Size() != 0) {
    try {
      static_cast<StrellCtlST*>(m_controller)->RemoveInPort(this);
    } catch (std::exception&) {
    }
  }
  if (m_owner) {
    try {
      m_owner->RemoveInPortFromList(this);
    } catch (std::exception&) {
    }
  }
  // The peer list wipes and frees itself, the store releases its quanta.
}

OutPort::~OutPort() {
  if (m_controller && Size() != 0) {
    try {
      static_cast<StrellCtlST*>(m_controller)->RemoveOutPort(this);
    } catch (std::exception&) {
    }
  }
  if (m_owner) {
    try {
      m_owner->RemoveOutPortFromList(this);
    } catch (std::exception&) {
    }
  }
}

basic_ncstring<WCHAR> InPortDisplayName(const InPort* port) {
  if (!port) return basic_ncstring<WCHAR>(u"[Null inPort]");
  if (!port->m_owner) return basic_ncstring<WCHAR>(u"[External inPort]");
  return port->m_owner->GetName();
}

basic_ncstring<WCHAR> OutPortDisplayName(const OutPort* port) {
  if (!port) return basic_ncstring<WCHAR>(u"[Null outPort]");
  if (!port->m_owner) return basic_ncstring<WCHAR>(u"[External outPort]");
  return port->m_owner->GetName();
}
