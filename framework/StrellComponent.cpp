#include "framework/StrellComponent.h"

#include <exception>
#include <utility>

#include "base/StructuredException.h"
#include "base/TextConv.h"
#include "framework/StrellCtlST.h"

StrellComponent::Exit::Exit(ErrCls errCls, uint64_t code, SeqPtr<WCHAR> desc, RefPtr<Quantum> auxInfo)
    : m_errCls(errCls), m_code(code), m_desc(new QtStr(desc)), m_auxInfo(std::move(auxInfo)) {}

StrellComponent::StrellComponent() { AddOutPort(&m_errOut); }

StrellComponent::~StrellComponent() {
  // The derived part's ports have taken themselves out already; the ones
  // still listed (the error out-port, ports of other owners' making) must
  // not come back to lists that are gone.
  for (uint64_t i = 0; i < m_inPorts.size(); ++i) m_inPorts[i]->m_owner = nullptr;
  for (uint64_t i = 0; i < m_outPorts.size(); ++i) m_outPorts[i]->m_owner = nullptr;
  m_inPorts.reset();
  m_outPorts.reset();
  // m_errOut unlinks itself from the controller in its own destructor.
}

void StrellComponent::AddInPort(InPort* port) {
  port->m_owner = this;
  m_inPorts.push_back(port);
}

void StrellComponent::AddOutPort(OutPort* port) {
  port->m_owner = this;
  m_outPorts.push_back(port);
}

void StrellComponent::RemoveInPortFromList(InPort* port) {
  for (uint64_t i = 0; i < m_inPorts.size(); ++i) {
    if (m_inPorts[i] == port) {
      m_inPorts.erase(i, 1);
      return;
    }
  }
}

void StrellComponent::RemoveOutPortFromList(OutPort* port) {
  for (uint64_t i = 0; i < m_outPorts.size(); ++i) {
    if (m_outPorts[i] == port) {
      m_outPorts.erase(i, 1);
      return;
    }
  }
}

StrellCtlST* StrellComponent::GetController() const { return static_cast<StrellCtlST*>(m_controller); }

bool StrellComponent::PutQuantum(OutPort& port, RefPtr<Quantum> q) {
  return m_controller->PutQuantum(&port, std::move(q));
}

RefPtr<QtError> StrellComponent::MakeError(ErrCls errCls, uint64_t code, RefPtr<QtStr> desc,
                                           RefPtr<Quantum> auxInfo) {
  RefPtr<QtStr> component(new QtStr(m_name.AsSeq()));
  // Only a serialisable quantum can travel with an error across a pipe.
  RefPtr<QuantumS> aux(auxInfo.DynCast<QuantumS>());
  return RefPtr<QtError>(new QtError(component, errCls, code, desc, aux));
}

RefPtr<QtError> StrellComponent::MakeError(ErrCls errCls, uint64_t code, SeqPtr<WCHAR> desc,
                                           RefPtr<Quantum> auxInfo) {
  return MakeError(errCls, code, RefPtr<QtStr>(new QtStr(desc)), std::move(auxInfo));
}

void StrellComponent::Run() {
  int32_t result = Work();
  while (result != 1) {
    StrellCtlST* ctl = GetController();
    ctl->AddExitChild();
    ctl->WaitInPort(m_inPorts);
    result = Work();
  }
}

void StrellComponent::RunAndReport() {
  // The error is only built inside the handlers: putting it may suspend the
  // fiber, and a fiber must not switch away while it is still inside a
  // catch block of its own making.
  RefPtr<QtError> error;
  try {
    Run();
  } catch (Exit& x) {
    error = MakeError(x.m_errCls, x.m_code, x.m_desc, x.m_auxInfo);
  } catch (RelayedExit& x) {
    error = x.m_error;
  } catch (WaitAbandoned&) {
  } catch (MustUnload&) {
  } catch (WException& x) {
    basic_ncstring<WCHAR> text(u"Exception in component: ");
    text.append(x.GetDescription());
    error = MakeError(ErrCls::Strell, 1, text.AsSeq());
  } catch (std::exception& x) {
    basic_ncstring<WCHAR> text(u"Exception in component: ");
    basic_ncstring<WCHAR> what;
    if (NarrowToWideCp(SeqPtr<char>(x.what()), CP_ACP, what))
      text.append(what.AsSeq());
    else
      text.append(u"[Error converting std::exception message to Unicode]");
    error = MakeError(ErrCls::Strell, 1, text.AsSeq());
  }
  if (!error) return;
  try {
    PutQuantum(m_errOut, error);
  } catch (WaitAbandoned&) {
  } catch (MustUnload&) {
  }
}

void WINAPI StrellComponent::FiberStart(void* param) {
  StrellComponent* c = static_cast<StrellComponent*>(param);
  // Hardware faults inside the component arrive as exceptions of the
  // translator's classes and end the component like any other exception.
  // The translator belongs to the thread, so it stays for the controller's
  // other fibers too. (The terminate handler is process-wide here and set
  // once by the program body.)
  InstallSeTranslator(0);
  c->GetController()->ClearHaveWork();
  c->RunAndReport();
  c->GetController()->FiberDone();
}
