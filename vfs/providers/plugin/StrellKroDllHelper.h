// StrellKroDllHelper: the bridge from a plug-in module's own threads to the
// component graph. An asynchronous context of a plug-in mount must not
// touch the controller or any port, so what it sends (responses, log
// records, upload notifications) and its failure are handed over here under
// one process-wide lock. The helper wakes on a manual-reset event, delivers
// the items on the main thread in the order in which they were handed over
// and, once a failure was handed over, ends with it after the items before
// it are out.
//
// One helper exists per process; the root adds it with the first plug-in
// mount (AddToRoot). Hand-overs while no helper exists, or after a failure,
// are dropped.
//
// Objects whose last reference may die on a module's thread but that hold
// ports of the component graph (the request of an asynchronous context, a
// mount's shared data) are handed over for disposal and destroyed on the
// main thread.
#pragma once

#include <memory>
#include <vector>

#include "fsproto/QtKroEof.h"
#include "fsproto/QtKroLog.h"
#include "fsproto/QtKroNotifyRemove.h"
#include "fsproto/QtKroNotifyRename.h"
#include "fsproto/QtKroNotifyTransfer.h"
#include "fsproto/QtKroResponse.h"
#include "framework/QtOutPort.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"
#include "platform/WinTypes.h"

class KroLog;
class StrellKroRoot;

class StrellKroDllHelper : public StrellComponent {
 public:
  // Something to destroy on the main thread.
  struct Disposal {
    virtual ~Disposal() = default;
  };

  // Throws WinApiError "CreateEvent()" when the event cannot be made, and
  // WLitException "StrellKroDllHelper already exists" for a second one.
  StrellKroDllHelper();
  ~StrellKroDllHelper() override;

  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  void Run() override;

  // Adds the process's helper to the root's controller unless it runs
  // already: the root's helper end-of-stream port stops it, its errors go
  // to the root's helper error port, and its notifications join the root's
  // own notification stream to the upload tracker. Called on the root's
  // fiber.
  static void AddToRoot(StrellKroRoot& root);

  // --- hand-overs, from any thread ------------------------------------------------
  // True when the helper took the item; false when it was dropped.
  static bool PostResponse(const RefPtr<QtOutPort<QtKroResponse>>& port, RefPtr<QtKroResponse> response);
  static bool PostLog(const RefPtr<QtOutPort<QtKroLog>>& port, bool internal, const KroLog& log);
  static bool PostNotifyTransfer(RefPtr<QtKroNotifyTransfer> n);
  static bool PostNotifyRename(RefPtr<QtKroNotifyRename> n);
  static bool PostNotifyRemove(RefPtr<QtKroNotifyRemove> n);
  static bool PostError(RefPtr<QtError> error);
  // The failure as a text, reported under componentName (the helper's own
  // name when null).
  static bool PostErrorText(SeqPtr<WCHAR> text, RefPtr<QtStr> componentName = nullptr);
  // Destroys d on the main thread; false (and d untouched, left to the
  // caller) when no helper exists.
  static bool PostDisposal(std::unique_ptr<Disposal>& d);

  // Whether a helper exists; for tests.
  static bool Exists();

  // A plug-in provider runs (from its start to its end). Once the root's
  // end of requests has come and no provider runs any more, the helper's
  // notification ports leave the upload tracker, which can then end.
  static void ProviderStarted();
  static void ProviderEnded();

  AutoInPort<QtEof> m_inEof;
  AutoInPort<QtKroEof> m_inKroEof;
  AutoOutPort<QtKroNotifyTransfer> m_outNotifyTransfer;
  AutoOutPort<QtKroNotifyRename> m_outNotifyRename;
  AutoOutPort<QtKroNotifyRemove> m_outNotifyRemove;

 private:
  struct Item {
    RefPtr<QtOutPort<QtKroResponse>> responsePort;
    RefPtr<QtKroResponse> response;
    RefPtr<QtOutPort<QtKroLog>> logPort;
    RefPtr<QtKroLog> log;
    RefPtr<QtKroNotifyTransfer> transfer;
    RefPtr<QtKroNotifyRename> rename;
    RefPtr<QtKroNotifyRemove> remove;
  };

  static bool Post(Item&& item);
  // Delivers one item; false when the receiver has no room (nothing sent).
  bool TryDeliver(Item& item);
  // Sends one item, waiting for room.
  void Deliver(Item& item);

  HANDLE m_event = nullptr;
  std::vector<Item> m_items;
  std::vector<std::unique_ptr<Disposal>> m_disposals;
  bool m_requestsEnded = false;
  bool m_notifyClosed = false;
  bool m_failed = false;
  RefPtr<QtError> m_failure;
  ncwstring m_failureText;
  RefPtr<QtStr> m_failureComponent;
};
