/*
 * Carries what a plug-in's asynchronous contexts send from any thread over to the main thread,
 * where ports may be used. The static Post functions run on the caller's thread: under one
 * process-wide lock they append to the single instance's lists or record its failure, then set its
 * event. Run wakes on that event, sends the queued items in order through the ports they name, and
 * throws a posted failure once the items are out. AddToRoot creates and links the instance. Each
 * Post function returns false when no instance exists.
 */
#include "vfs/providers/plugin/StrellKroDllHelper.h"

#include "base/CritSec.h"
#include "base/WException.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "vfs/KroLog.h"
#include "vfs/StrellKroRoot.h"

namespace {

// The helper lock guards the instance pointer and everything the instance
// takes over from other threads. It lives until the process ends.
CritSec& HelperLock() {
  // Allocated and never deleted, because a module thread may still post while static objects are
  // being destroyed at exit.
  static CritSec* lock = new CritSec;
  return *lock;
}
// Guarded by the helper lock; null before the constructor has finished and again once the
// destructor starts.
StrellKroDllHelper* g_instance = nullptr;
uint64_t g_liveProviders = 0;  // guarded by the helper lock

// Holds the helper lock; may give it up around a blocking put.
class HelperGuard {
 public:
  HelperGuard() { Lock(); }
  // The lock may not be held here: an exception from the put that waits in Run leaves between
  // Unlock and Lock.
  ~HelperGuard() {
    if (m_held) HelperLock().Leave();
  }
  void Lock() {
    HelperLock().Enter();
    m_held = true;
  }
  void Unlock() {
    m_held = false;
    HelperLock().Leave();
  }

 private:
  bool m_held = false;
};

}  // namespace

StrellKroDllHelper::StrellKroDllHelper()
    : m_inEof(this), m_inKroEof(this), m_outNotifyTransfer(this), m_outNotifyRename(this), m_outNotifyRemove(this) {
  // Manual reset and initially unset: the event stays set until Run has emptied the item list and
  // resets it.
  m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_event) throw WinApiError(u"CreateEvent()", GetLastError());
  HelperGuard guard;
  if (g_instance) {
    // The destructor does not run for a constructor that throws, so the event must be closed here.
    CloseHandle(m_event);
    m_event = nullptr;
    throw WLitException(u"StrellKroDllHelper already exists");
  }
  g_instance = this;
}

StrellKroDllHelper::~StrellKroDllHelper() {
  {
    HelperGuard guard;
    // Once the pointer is cleared no post can reach this object, so the members below are released
    // without the lock. Items still undelivered are dropped.
    if (g_instance == this) g_instance = nullptr;
  }
  m_items.clear();
  m_disposals.clear();
  m_failure.Reset();
  m_failureComponent.Reset();
  if (m_event) CloseHandle(m_event);
}

void StrellKroDllHelper::ProviderStarted() {
  HelperGuard guard;
  ++g_liveProviders;
}

void StrellKroDllHelper::ProviderEnded() {
  HelperGuard guard;
  // The count is unsigned; the test keeps an unmatched call from wrapping it.
  if (g_liveProviders) --g_liveProviders;
  // Nothing is queued, but Run must wake to test the count again and perhaps close the
  // notification ports.
  if (g_instance) SetEvent(g_instance->m_event);
}

bool StrellKroDllHelper::Exists() {
  HelperGuard guard;
  return g_instance != nullptr;
}

void StrellKroDllHelper::AddToRoot(StrellKroRoot& root) {
  // Repeated calls are harmless: one helper serves every mount.
  if (Exists()) return;
  StrellCtlST* ctl = root.GetController();
  OwnPtr<StrellKroDllHelper> helper(new StrellKroDllHelper);
  StrellKroDllHelper* h = helper.Get();
  StrellLinks links;
  links.Add(&root.m_outEof[1], &h->m_inEof);
  links.Add(&root.m_outKroEof, &h->m_inKroEof);
  links.Add(&h->GetErrorOutPort(), &root.m_inErrors[StrellKroRoot::kErrHelpers]);
  ctl->AddComponent(OwnPtr<StrellComponent>(helper.Release()), u"dllHelper", links, ComponentRole::Dependent);
  // What asynchronous contexts report reaches the upload tracker like the
  // providers' own notifications.
  ctl->LinkOutPort(&h->m_outNotifyTransfer, &root.m_outNotifyTransfer);
  ctl->LinkOutPort(&h->m_outNotifyRename, &root.m_outNotifyRename);
  ctl->LinkOutPort(&h->m_outNotifyRemove, &root.m_outNotifyRemove);
}

// --- hand-overs ----------------------------------------------------------------------------

bool StrellKroDllHelper::Post(Item&& item) {
  HelperGuard guard;
  StrellKroDllHelper* h = g_instance;
  // After a failure Run is about to throw, so new items are refused and the caller learns it from
  // the result.
  if (!h || h->m_failed) return false;
  h->m_items.push_back(std::move(item));
  // Set while the lock is held, so the instance and its event cannot be destroyed in between.
  SetEvent(h->m_event);
  return true;
}

bool StrellKroDllHelper::PostResponse(const RefPtr<QtOutPort<QtKroResponse>>& port, RefPtr<QtKroResponse> response) {
  Item item;
  item.responsePort = port;
  item.response = std::move(response);
  return Post(std::move(item));
}

bool StrellKroDllHelper::PostLog(const RefPtr<QtOutPort<QtKroLog>>& port, bool internal, const KroLog& log) {
  Item item;
  item.logPort = port;
  item.log = log.MakeQuantum(internal);
  return Post(std::move(item));
}

bool StrellKroDllHelper::PostNotifyTransfer(RefPtr<QtKroNotifyTransfer> n) {
  Item item;
  item.transfer = std::move(n);
  return Post(std::move(item));
}

bool StrellKroDllHelper::PostNotifyRename(RefPtr<QtKroNotifyRename> n) {
  Item item;
  item.rename = std::move(n);
  return Post(std::move(item));
}

bool StrellKroDllHelper::PostNotifyRemove(RefPtr<QtKroNotifyRemove> n) {
  Item item;
  item.remove = std::move(n);
  return Post(std::move(item));
}

bool StrellKroDllHelper::PostError(RefPtr<QtError> error) {
  HelperGuard guard;
  StrellKroDllHelper* h = g_instance;
  if (!h || h->m_failed) return false;
  // The first failure wins; later ones, and later items, are refused.
  h->m_failed = true;
  h->m_failure = std::move(error);
  SetEvent(h->m_event);
  return true;
}

bool StrellKroDllHelper::PostErrorText(SeqPtr<WCHAR> text, RefPtr<QtStr> componentName) {
  HelperGuard guard;
  StrellKroDllHelper* h = g_instance;
  if (!h || h->m_failed) return false;
  h->m_failed = true;
  // Only the text is kept here; Run builds the QtError from it on the main thread.
  h->m_failureText = ncwstring(text);
  h->m_failureComponent = std::move(componentName);
  SetEvent(h->m_event);
  return true;
}

bool StrellKroDllHelper::PostDisposal(std::unique_ptr<Disposal>& d) {
  HelperGuard guard;
  StrellKroDllHelper* h = g_instance;
  // Unlike the other posts, this one is accepted after a failure too. On false, d is untouched and
  // the caller still owns the object.
  if (!h) return false;
  h->m_disposals.push_back(std::move(d));
  SetEvent(h->m_event);
  return true;
}

// --- delivery on the main thread -------------------------------------------------------

bool StrellKroDllHelper::TryDeliver(Item& item) {
  StrellCtlST* ctl = GetController();
  if (item.response) {
    // An item without a port counts as delivered, so it is dropped rather than blocking the queue.
    if (!item.responsePort) return true;
    AutoOutPort<QtKroResponse> out(this);
    ctl->LinkOutPort(&out, item.responsePort.Get());
    return ctl->TryPutQuantum(&out, RefPtr<Quantum>(item.response.Get()));
  }
  if (item.log) {
    if (!item.logPort) return true;
    AutoOutPort<QtKroLog> out(this);
    ctl->LinkOutPort(&out, item.logPort.Get());
    return ctl->TryPutQuantum(&out, RefPtr<Quantum>(item.log.Get()));
  }
  if (item.transfer) return ctl->TryPutQuantum(&m_outNotifyTransfer, RefPtr<Quantum>(item.transfer.Get()));
  if (item.rename) return ctl->TryPutQuantum(&m_outNotifyRename, RefPtr<Quantum>(item.rename.Get()));
  if (item.remove) return ctl->TryPutQuantum(&m_outNotifyRemove, RefPtr<Quantum>(item.remove.Get()));
  return true;
}

// Counterpart of TryDeliver for a full port. It can wait, so Run calls it without the helper lock;
// otherwise module threads would be stuck in their posts meanwhile.
void StrellKroDllHelper::Deliver(Item& item) {
  StrellCtlST* ctl = GetController();
  if (item.response && item.responsePort) {
    AutoOutPort<QtKroResponse> out(this);
    ctl->LinkOutPort(&out, item.responsePort.Get());
    PutQuantum(out, item.response);
  } else if (item.log && item.logPort) {
    AutoOutPort<QtKroLog> out(this);
    ctl->LinkOutPort(&out, item.logPort.Get());
    PutQuantum(out, item.log);
  } else if (item.transfer) {
    PutQuantum(m_outNotifyTransfer, item.transfer);
  } else if (item.rename) {
    PutQuantum(m_outNotifyRename, item.rename);
  } else if (item.remove) {
    PutQuantum(m_outNotifyRemove, item.remove);
  }
}

void StrellKroDllHelper::Run() {
  StrellCtlST* ctl = GetController();
  InPort* ins[] = {&m_inEof, &m_inKroEof};
  for (;;) {
    ctl->AddWaitObject(m_event, SeqPtr<WCHAR>(), 0);
    // Once the end of requests has been consumed, only the first port, m_inEof, is still waited
    // for.
    ctl->WaitInPort(ins, m_requestsEnded ? 1 : 2);
    if (!m_requestsEnded && ctl->HasInput(&m_inKroEof)) {
      InPort* kroEof[] = {&m_inKroEof};
      ctl->GetQuantum(kroEof, 1);
      m_requestsEnded = true;
    }

    HelperGuard guard;
    // Objects left by module threads die here, on the main thread.
    std::vector<std::unique_ptr<Disposal>> disposals;
    disposals.swap(m_disposals);
    uint64_t i = 0;
    while (i < m_items.size()) {
      if (TryDeliver(m_items[i])) {
        ++i;
        continue;
      }
      // No room: what went out and the item at hand leave the list, the
      // item is sent with a put that waits, and delivery goes on with what
      // is left (items handed over meanwhile queue up behind it).
      Item current = std::move(m_items[i]);
      // Erases the items before i, already sent, and item i itself. With A, B, C queued and no
      // room for B, i is 1, two entries go and C becomes index 0. This must precede Unlock, since
      // other threads then append to the list.
      m_items.erase(m_items.begin(), m_items.begin() + static_cast<ptrdiff_t>(i) + 1);
      guard.Unlock();
      Deliver(current);
      guard.Lock();
      i = 0;
    }
    m_items.clear();

    // Tested after the item loop, so whatever was queued before the failure still goes out first.
    if (m_failed) {
      RefPtr<QtError> error = m_failure;
      if (!error) {
        RefPtr<QtStr> component = m_failureComponent ? m_failureComponent : RefPtr<QtStr>(new QtStr(GetName().AsSeq()));
        error = RefPtr<QtError>(new QtError(component, ErrCls::Strell, 0, RefPtr<QtStr>(new QtStr(m_failureText.AsSeq())),
                                            nullptr));
      }
      throw RelayedExit{error};
    }
    // Still under the lock with the item list empty: an item posted earlier has been sent, and one
    // posted later sets the event again.
    ResetEvent(m_event);
    // Both conditions are needed: with requests ended no new ones arrive, but a live provider may
    // still have uploads to report.
    if (m_requestsEnded && !m_notifyClosed && g_liveProviders == 0) {
      // Nothing more to report: the upload tracker may end.
      ctl->RemoveOutPort(&m_outNotifyTransfer);
      ctl->RemoveOutPort(&m_outNotifyRename);
      ctl->RemoveOutPort(&m_outNotifyRemove);
      m_notifyClosed = true;
    }
    // Tested last, so items already queued are delivered before the helper ends.
    if (ctl->HasInput(&m_inEof)) return;
  }
}
