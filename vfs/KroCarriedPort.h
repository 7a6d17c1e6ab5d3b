// Answers and records go to the port a request carries, as through a port
// of the answering component linked like it.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/StrellComponent.h"
#include "framework/StrellCtlST.h"

// Puts q to the carried port's receivers: straight when it passes at once,
// else through a temporary out-port of self linked like the carried one and
// unlinked again. True when the put did not have to wait. Requests carry
// their ports as constant references; a put only uses the port's links.
template <class T>
bool PutThroughCarried(StrellComponent& self, const QtOutPort<T>& carried, const RefPtr<T>& q) {
  QtOutPort<T>* port = const_cast<QtOutPort<T>*>(&carried);
  RefPtr<Quantum> direct(q.Get());
  if (self.GetController()->TryPutThroughCarried(port, direct)) return true;
  StrellComponent::AutoOutPort<T> out(&self);
  self.GetController()->LinkOutPort(&out, port);
  const bool atOnce = self.PutQuantum(out, q);
  self.GetController()->RemoveOutPort(&out);
  self.RemoveOutPortFromList(&out);
  return atOnce;
}
