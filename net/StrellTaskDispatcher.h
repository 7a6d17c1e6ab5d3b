// StrellTaskDispatcher<TaskT>: runs blocking tasks (host-name lookups) on
// the worker-thread pool for a single-threaded controller. Each QtStr on
// the in-port becomes one task; each task answers with exactly one quantum,
// its result on the result port or a QtError (naming the dispatcher) on the
// task-error port. Results leave in the order the tasks were created, among
// those that have finished. At most kMaxInFlight tasks run at a time; the
// rest wait in the list until a running one has been collected.
//
// Ending the dispatcher neither waits for nor cancels a running task: the
// worker keeps its own reference, finishes, and its output goes nowhere.
#pragma once

#include <cstdint>

#include "base/Guards.h"
#include "base/RefCountable.h"
#include "base/ncvector.h"
#include "framework/QtVect.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtError.h"
#include "framework/quanta/QtStr.h"

// The host-name lookup: getaddrinfo for any family, TCP stream sockets.
// One QtBytes per address in the resolver's order: 4 bytes for IPv4, 20 for
// IPv6 (16 address bytes, then the scope id as stored, little-endian).
struct TaskGetHostByName {
  using Input = QtStr;
  using Output = QtVectS<QtBytes>;
  // Throws StrellComponent::Exit on failure.
  static RefPtr<Output> Run(const RefPtr<Input>& name);
};

template <class TaskT>
class StrellTaskDispatcher : public StrellComponent {
 public:
  using Input = typename TaskT::Input;
  using Output = typename TaskT::Output;

  static constexpr uint32_t kMaxInFlight = 8;

  class Task : public RefCountable {
   public:
    class CreateEventFailed : public WException {
     public:
      SeqPtr<WCHAR> GetDescription() const override { return u"CreateEvent() failed"; }
    };
    Task();
    ~Task() override;

    RefPtr<Input> m_input;
    HANDLE m_event = nullptr;
    RefPtr<Output> m_result;
    RefPtr<QtError> m_error;
    bool m_submitted = false;  // dispatcher's own bookkeeping
  };

  StrellTaskDispatcher();

  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  int32_t Work() override;

  AutoInPort<Input> m_in;
  AutoOutPort<Output> m_out;
  AutoOutPort<QtError> m_errOut;

 private:
  static void TaskThread(void* context);
  void Submit(Task* task);

  datavect<Task*> m_tasks;  // counted references, in order of creation
  uint32_t m_inFlight = 0;

 public:
  ~StrellTaskDispatcher() override;
};

extern template class StrellTaskDispatcher<TaskGetHostByName>;
