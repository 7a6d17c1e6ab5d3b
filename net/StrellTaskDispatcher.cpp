/*
 * Runs blocking host-name lookups on pool threads for a component that itself must not block. Work
 * makes a Task of each queued input, Submit passes it to the pool, TaskThread runs it there and
 * signals its event, and a later pass of Work collects it and puts out the result or the error.
 * The worker writes m_result and m_error before it sets the event, and Work reads them only after
 * seeing it set, so the event alone orders access to them. A running task has two references, the
 * list's and the worker's, so either side may finish first.
 */
#include "net/StrellTaskDispatcher.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "base/NoCrtThreadPool.h"
#include "base/StructuredException.h"
#include "base/TextConv.h"
#include "base/WinsockGuard.h"
#include "framework/StrellCtlST.h"
#include "platform/Event.h"
#include "platform/Sockets.h"
#include "platform/Wait.h"

template <class TaskT>
StrellTaskDispatcher<TaskT>::Task::Task() {
  // Manual-reset, so the event stays set once the task is done, however many waits see it. An
  // auto-reset event could have its one signal used up before Work polls it.
  m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_event) throw CreateEventFailed();
}

template <class TaskT>
StrellTaskDispatcher<TaskT>::Task::~Task() {
  if (m_event) CloseHandle(m_event);
}

template <class TaskT>
StrellTaskDispatcher<TaskT>::StrellTaskDispatcher() : m_in(this), m_out(this), m_errOut(this) {}

template <class TaskT>
StrellTaskDispatcher<TaskT>::~StrellTaskDispatcher() {
  // m_tasks holds bare pointers, so the references it counts must be dropped by hand. A task whose
  // worker is still running lives on through the worker's own reference.
  for (uint64_t i = 0; i < m_tasks.size(); ++i) m_tasks[i]->Release();
  m_tasks.clear();
}

// Runs on a pool thread and touches only the task, since the dispatcher may be destroyed in the
// meantime. The handlers store a failure in m_error, where Work finds it once the event is set.
template <class TaskT>
void StrellTaskDispatcher<TaskT>::TaskThread(void* context) {
  ScopedSeTranslator translator;
  Task* task = static_cast<Task*>(context);  // the worker's reference
  try {
    task->m_result = TaskT::Run(task->m_input);
  } catch (StrellComponent::Exit& x) {
    // The component name stays empty here, because the worker has no access to the dispatcher;
    // Work fills it in before the error goes out.
    task->m_error = RefPtr<QtError>(new QtError(RefPtr<QtStr>(), x.m_errCls, x.m_code, x.m_desc,
                                                RefPtr<QuantumS>(x.m_auxInfo.template DynCast<QuantumS>())));
  } catch (WException& x) {
    basic_ncstring<WCHAR> text(u"Terminated by exception: ");
    text.append(x.GetDescription());
    task->m_error = RefPtr<QtError>(
        new QtError(RefPtr<QtStr>(), ErrCls::Strell, 0, RefPtr<QtStr>(new QtStr(text)), RefPtr<QuantumS>()));
  } catch (std::exception& x) {
    basic_ncstring<WCHAR> text(u"Terminated by exception: ");
    text.append(NarrowToWide(SeqPtr<char>(x.what(), std::strlen(x.what())), CP_ACP));
    task->m_error = RefPtr<QtError>(
        new QtError(RefPtr<QtStr>(), ErrCls::Strell, 0, RefPtr<QtStr>(new QtStr(text)), RefPtr<QuantumS>()));
  }
  // The order matters: the signal follows the last write to the task, and the release follows the
  // signal, because the release may destroy the task and close the event.
  SetEvent(task->m_event);
  task->Release();
}

// The task counts as running only once the pool has accepted it. If queueing fails, the worker's
// reference is taken back and neither m_submitted nor m_inFlight has changed when Exit is thrown.
template <class TaskT>
void StrellTaskDispatcher<TaskT>::Submit(Task* task) {
  // Taken before queueing, as the worker may run to its end and release the task before QueueWork
  // even returns.
  task->AddRef();  // the worker's reference
  NoCrtThreadPool::Status status;
  NoCrtThreadPool::QueueWork(status, &TaskThread, task);
  if (!status.Ok()) {
    task->Release();
    if (status.kind == NoCrtThreadPool::Status::kThreadFailed) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "_beginthreadex() failed with errno %d", status.code);
      throw Exit(ErrCls::Strell, 0, NarrowToWide(SeqPtr<char>(buf, std::strlen(buf))).AsSeq());
    }
    if (status.kind == NoCrtThreadPool::Status::kAllocFailed)
      throw Exit(ErrCls::WinApi, static_cast<uint64_t>(status.code), u"HeapAlloc() failed");
    throw Exit(ErrCls::WinApi, static_cast<uint64_t>(status.code), u"CreateEvent() failed");
  }
  task->m_submitted = true;
  ++m_inFlight;
}

// Takes in new names, then alternates between starting and collecting tasks until a round brings
// nothing more to start. It doesn't wait for a lookup: the events of unfinished tasks are handed
// to the controller instead.
template <class TaskT>
int32_t StrellTaskDispatcher<TaskT>::Work() {
  StrellCtlST* ctl = GetController();
  // New tasks: every queued name gets its task now; as many as the bound
  // allows start at once, the others start as running ones are collected.
  while (RefPtr<Quantum> q = m_in.Pop()) {
    RefPtr<Input> input = q.template DynCast<Input>();
    if (!input) continue;
    Task* task = new Task;
    // This is the reference that the pointer in m_tasks stands for; collecting the task or
    // destroying the dispatcher gives it back.
    task->AddRef();
    task->m_input = input;
    m_tasks.push_back(task);
  }
  for (;;) {
    // With ten names queued, the first eight start here and two stay unsubmitted; each task
    // collected below lowers m_inFlight and lets one more start in the next round.
    for (uint64_t i = 0; i < m_tasks.size() && m_inFlight < kMaxInFlight; ++i)
      if (!m_tasks[i]->m_submitted) Submit(m_tasks[i]);
    // Collect, in task-list order, every finished task.
    bool collected = false;
    uint64_t i = 0;
    while (i < m_tasks.size()) {
      Task* task = m_tasks[i];
      if (!task->m_submitted) {
        ++i;
        continue;
      }
      // A timeout of 0 only asks whether the event is set, so one slow lookup doesn't hold up the
      // tasks behind it.
      const DWORD w = WaitForSingleObject(task->m_event, 0);
      if (w == WAIT_FAILED) throw Exit(ErrCls::WinApi, GetLastError(), u"WaitForSingleObject() failed");
      if (w != WAIT_OBJECT_0) {
        ctl->AddWaitObject(task->m_event, SeqPtr<WCHAR>(), 0);
        ++i;
        continue;
      }
      if (!task->m_error) {
        // A task with neither result nor error is given an error here, which the next test then
        // sends, so that its request doesn't go unanswered.
        if (task->m_result)
          PutQuantum(m_out, task->m_result);
        else
          task->m_error = RefPtr<QtError>(new QtError(RefPtr<QtStr>(), ErrCls::Strell, 0,
                                                      RefPtr<QtStr>(new QtStr(u"StrellTaskDispatcher: task ended without a result")),
                                                      RefPtr<QuantumS>()));
      }
      if (task->m_error) {
        task->m_error->m_component = RefPtr<QtStr>(new QtStr(GetName()));
        PutQuantum(m_errOut, task->m_error);
      }
      // The put may have suspended the component: find the task again.
      for (uint64_t k = 0; k < m_tasks.size(); ++k)
        if (m_tasks[k] == task) {
          m_tasks.erase(k, 1);
          break;
        }
      // The index is not advanced after a collection, because the erase has moved the following
      // task into this slot.
      --m_inFlight;
      task->Release();
      collected = true;
    }
    // A collected task made room: start waiting ones and look again.
    if (!collected) break;
    bool waiting = false;
    // Another round is worth its while only if some task has not been started yet; the running
    // ones have already had their events registered.
    for (uint64_t k = 0; k < m_tasks.size(); ++k) waiting = waiting || !m_tasks[k]->m_submitted;
    if (!waiting) break;
  }
  return 0;
}

RefPtr<QtVectS<QtBytes>> TaskGetHostByName::Run(const RefPtr<QtStr>& name) {
  WSADATA data;
  WsaStartupGuard wsa;
  // Each lookup starts Winsock for itself (0x0202 is version 2.2), so it doesn't depend on another
  // component having done so.
  wsa.SetResult(WSAStartup(0x0202, &data));
  if (wsa.Result() != 0) throw StrellComponent::Exit(ErrCls::WinApi, static_cast<uint64_t>(wsa.Result()), u"WSAStartup() failed");
  const SeqPtr<WCHAR> text = name ? name->AsSeq() : SeqPtr<WCHAR>();
  // A name with a NUL inside would be looked up as the part in front of the
  // NUL, which is another host: it resolves to nothing.
  for (uint64_t i = 0; i < text.size(); ++i)
    if (text[i] == 0) {
      WSASetLastError(WSAHOST_NOT_FOUND);
      throw StrellComponent::Exit(ErrCls::WinApi, WSAHOST_NOT_FOUND, u"getaddrinfo() failed");
    }
  basic_ncstring<char> narrow;
  if (!WideToNarrowCp(text, CP_ACP, narrow))
    throw StrellComponent::Exit(ErrCls::Strell, 0, u"conversion of host name to ANSI code page failed");
  ADDRINFOA hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type and protocol keeps the resolver from listing the same address once for
  // each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOA* list = nullptr;
  const int rc = getaddrinfo(narrow.c_str(), nullptr, &hints, &list);
  WSASetLastError(rc);
  if (rc != 0) throw StrellComponent::Exit(ErrCls::WinApi, static_cast<uint64_t>(rc), u"getaddrinfo() failed");
  struct ListGuard {
    ADDRINFOA* p;
    ~ListGuard() { freeaddrinfo(p); }
  } guard{list};
  if (!list) throw StrellComponent::Exit(ErrCls::Strell, 0, u"getaddrinfo() did not fail but returned no addresses");
  uint64_t count = 0;
  for (ADDRINFOA* p = list; p; p = p->ai_next) ++count;
  RefPtr<QtVectS<QtBytes>> out(new QtVectS<QtBytes>);
  out->Reserve(count);
  for (ADDRINFOA* p = list; p; p = p->ai_next) {
    RefPtr<QtBytes> item(new QtBytes);
    datavect<unsigned char>& v = item->GetWritable();
    // The length is tested before the copy, so a record shorter than its family's structure is not
    // read past its end; it ends in the error branch instead.
    if (p->ai_family == AF_INET && p->ai_addr && p->ai_addrlen >= sizeof(SOCKADDR_IN)) {
      SOCKADDR_IN sin;
      std::memcpy(&sin, p->ai_addr, sizeof sin);
      v.assign(sin.sin_addr.S_un.Byte, 4);
    } else if (p->ai_family == AF_INET6 && p->ai_addr && p->ai_addrlen >= sizeof(SOCKADDR_IN6)) {
      SOCKADDR_IN6 sin6;
      std::memcpy(&sin6, p->ai_addr, sizeof sin6);
      unsigned char bytes[20];
      std::memcpy(bytes, sin6.sin6_addr.u.Byte, 16);
      std::memcpy(bytes + 16, &sin6.sin6_scope_id, 4);
      v.assign(bytes, 20);
    } else {
      // One address of another family fails the whole lookup; those already gathered are dropped
      // with out.
      throw StrellComponent::Exit(ErrCls::Strell, 0, u"getaddrinfo() returned address of unknown type");
    }
    out->Add(RefPtrConst<QtBytes>(item.Get()));
  }
  return out;
}

// The member definitions are in this source file and the header declares this instantiation
// extern, so a further task type needs its own line here.
template class StrellTaskDispatcher<TaskGetHostByName>;
