// StrellComponent: the unit of work of the framework.
//
// A component owns typed ports, runs its Run function on a fiber of its own
// and talks to the rest of the system only by putting quanta on its
// out-ports and waiting for quanta on its in-ports; the controller switches
// to its fiber when it has something to do. However Run ends, the end is
// turned into (at most) one QtError on the component's error out-port, which
// is always the first out-port of the component.
#pragma once

#include <cstdint>

#include "base/ErrCls.h"
#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "framework/StrellComponentEnums.h"
#include "framework/StrellInPort.h"
#include "framework/StrellOutPort.h"
#include "framework/StrellTime.h"
#include "framework/quanta/QtError.h"
#include "framework/quanta/QtStr.h"
#include "platform/WinTypes.h"

class StrellController;
class StrellCtlST;

// The argument triple of CreateFiberEx for a component's fiber.
struct FiberStackParams {
  uint32_t commitSize;
  uint32_t reserveSize;
  bool floatSwitch;
};

class StrellComponent : public StrellTime {
 public:
  static constexpr int64_t InvalidStrellCtlIndex = -1;

  // Thrown by a component to end itself with an error of its own choosing.
  struct Exit {
    Exit(ErrCls errCls, uint64_t code, SeqPtr<WCHAR> desc, RefPtr<Quantum> auxInfo = RefPtr<Quantum>());
    virtual ~Exit() = default;

    ErrCls m_errCls;
    uint64_t m_code;
    RefPtr<QtStr> m_desc;
    RefPtr<Quantum> m_auxInfo;  // may be null
  };

  // Thrown by a component to end itself with an error quantum it received.
  struct RelayedExit {
    RefPtr<QtError> m_error;
  };

  // Raised in the fiber when the controller is removing the component.
  struct MustUnload {};

  // Raised in the fiber when the controller found that the wait can never end.
  struct WaitAbandoned {};

  // Ports declared as members register themselves with their owner, in
  // declaration order, after the error out-port.
  template <class T>
  class AutoInPort : public TypedInPort<T> {
   public:
    explicit AutoInPort(StrellComponent* owner, int32_t flags = 0) : TypedInPort<T>(flags) {
      owner->AddInPort(this);
    }
  };

  template <class T>
  class AutoOutPort : public TypedOutPort<T> {
   public:
    explicit AutoOutPort(StrellComponent* owner) { owner->AddOutPort(this); }
  };

  StrellComponent();
  virtual ~StrellComponent();
  StrellComponent(const StrellComponent&) = delete;
  StrellComponent& operator=(const StrellComponent&) = delete;

  virtual ComponentCategory GetKind() const { return ComponentCategory::Filter; }
  virtual FiberStackParams GetStackParams() const { return FiberStackParams{4096, 0x20000, false}; }
  // Called by the controller right after the component was added, with the
  // component as the executing one: children added here are named under it.
  virtual void SetUpChildren() {}
  // Called by the default Run once at start and after every wake-up;
  // returns 1 when the component is finished.
  virtual int32_t Work() { return 1; }
  virtual void Run();

  void AddInPort(InPort* port);
  void AddOutPort(OutPort* port);
  // Take a port out of the lists (the first element equal to it; nothing
  // when absent).
  void RemoveInPortFromList(InPort* port);
  void RemoveOutPortFromList(OutPort* port);

  // The controller, only while the component executes (null otherwise).
  // The single-threaded controller is the only implementation, and the port
  // operations components use are its own.
  StrellCtlST* GetController() const;

  // Puts the quantum on one of the component's out-ports; may suspend the
  // component while a receiver is full. True when it did not block.
  bool PutQuantum(OutPort& port, RefPtr<Quantum> q);
  template <class Q>
  bool PutQuantum(OutPort& port, const RefPtr<Q>& q) {
    return PutQuantum(port, RefPtr<Quantum>(q.Get()));
  }

  RefPtr<QtError> MakeError(ErrCls errCls, uint64_t code, SeqPtr<WCHAR> desc,
                            RefPtr<Quantum> auxInfo = RefPtr<Quantum>());
  RefPtr<QtError> MakeError(ErrCls errCls, uint64_t code, RefPtr<QtStr> desc,
                            RefPtr<Quantum> auxInfo = RefPtr<Quantum>());

  const basic_ncstring<WCHAR>& GetName() const { return m_name; }
  OutPort& GetErrorOutPort() { return m_errOut; }
  const datavect<InPort*>& GetInPorts() const { return m_inPorts; }
  const datavect<OutPort*>& GetOutPorts() const { return m_outPorts; }
  OrphanMode GetOrphanMode() const { return m_orphanMode; }

  // The entry function of the component's fiber; the parameter is the
  // component.
  static void WINAPI FiberStart(void* param);

  int64_t m_strellCtlIndex = InvalidStrellCtlIndex;

  // Set by the controller when a quantum is put on one of the component's
  // in-ports or the component starts a new wait; the controller looks at
  // the fronts of the awaited in-ports again only then.
  bool m_inputChanged = true;

 protected:
  // Derived classes may set another mode in their constructor.
  OrphanMode m_orphanMode = OrphanMode::Default;

 private:
  friend class StrellCtlST;

  // Runs Run and reports how it ended on the error out-port.
  void RunAndReport();

  TypedOutPort<QtError> m_errOut;
  basic_ncstring<WCHAR> m_name;
  datavect<InPort*> m_inPorts;
  datavect<OutPort*> m_outPorts;
  StrellController* m_controller = nullptr;
};
