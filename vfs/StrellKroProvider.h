// StrellKroProvider: the base of every mount provider. It waits for the
// provider's QtKroInit, reads the mount settings every provider honours,
// calls HandleInit, then serves the request batches the root forwards until
// end of input or a close order, and lets the subclass release everything
// in HandleDestroy.
//
// Every request the provider takes is answered exactly once: by its handler,
// by the base when the handler throws a status (RefPtrConst<QtKroStatus>),
// and, should the provider end while requests it took or that wait in its
// request port are still unanswered, by the base with a failure record and
// status 4 for each of them.
//
// A provider overrides either HandleRequest (one request at a time; see
// StrellKroProvider_Dispatcher) or HandleRequestBatch.
#pragma once

#include <cstdint>

#include "framework/QtVect.h"
#include "framework/RefPtrVect.h"
#include "framework/quanta/QtEof.h"
#include "fsproto/QtKroEof.h"
#include "fsproto/QtKroInit.h"
#include "fsproto/QtKroNotifyRemove.h"
#include "fsproto/QtKroNotifyRename.h"
#include "fsproto/QtKroNotifyTransfer.h"
#include "vfs/KroFileIdentity.h"
#include "vfs/StrellKro.h"
#include "vfs/TransferStats.h"

class StrellKroProvider : public StrellKro {
 public:
  // Thrown to make the provider close now (by Run, and by CheckClosing in
  // a subclass's long wait); it unwinds to Run. Deliberately not a
  // std::exception.
  struct KroCloseException {};

  StrellKroProvider();
  ~StrellKroProvider() override;

  ComponentCategory GetKind() const override { return ComponentCategory::Sink; }
  void Run() override;

  RefPtrConst<QtStr> GetMountPath() const override { return m_mountPath; }
  RefPtrConst<QtStr> GetRootPath() const override { return m_rootPath; }

  // Throws KroCloseException when a close order waits or nothing feeds the
  // close port any more.
  void CheckClosing();
  // Reports the end of a transfer on a file for upload tracking when the
  // file was created, resized or written to.
  void NotifyTransfer(const RefPtrConst<QtStr>& nativePath, const TransferStats& stats, KroEndedBy endedBy);

  uint32_t GetHandlerIdx() const { return m_handlerIdx; }

  // Leave a handler with the status as the request's answer (the base
  // sends it): the code's English message, or the given text.
  [[noreturn]] static void ThrowKroStatus(uint32_t status);
  [[noreturn]] static void ThrowKroStatus(const RefPtrConst<QtKroStatus>& status);
  [[noreturn]] static void ThrowKroStatusWithText(uint32_t status, SeqPtr<WCHAR> text);

  // Which file a path of this provider names now; null for a provider that
  // cannot tell (KroFileIdentity.h). Shared with the root.
  RefPtr<KroFileIdentity> m_fileIdentity;

  AutoInPort<QtKroInit> m_inInit;
  AutoInPort<QtVect<QtKroRequest>> m_inRequests;
  AutoInPort<QtKroEof> m_inEof;
  AutoInPort<QtEof> m_inClose;
  AutoOutPort<QtKroNotifyTransfer> m_outNotifyTransfer;
  AutoOutPort<QtKroNotifyRename> m_outNotifyRename;
  AutoOutPort<QtKroNotifyRemove> m_outNotifyRemove;

 protected:
  // Called once with the init message after the settings were read; false
  // ends the provider with an error.
  virtual bool HandleInit(const QtKroInit& init) = 0;
  // Serves every request of a batch in order.
  virtual void HandleRequestBatch(const QtVect<QtKroRequest>& batch);
  // Serves request `index` of the batch; a handler that answers the
  // requests after its own as well advances index to the last one it
  // answered.
  virtual void HandleRequest(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                             uint64_t& index);
  // Called after every wake-up of the request loop.
  virtual void HandleTriggers() {}
  // Releases every handle and resource of the provider.
  virtual void HandleDestroy() = 0;

  void OnAnswered(const QtKroRequest& request) override;

  RefPtrConst<QtStr> m_rootPath;
  bool m_unlimitedAccess = false;
  bool m_createRoot = false;
  uint32_t m_maxPathLength = 0xFFFFFFFFu;
  bool m_deleteIncompleteUploads = false;
  RefPtrConst<QtStr> m_dirWhitelist;
  RefPtrConst<QtStr> m_dirBlacklist;
  RefPtrConst<QtStr> m_fileWhitelist;
  RefPtrConst<QtStr> m_fileBlacklist;
  uint32_t m_handlerIdx = 0;
  RefPtrConst<QtStr> m_mountPath;

 private:
  // Reads the mount settings; false (after the init-failure record) when
  // MountPath is missing.
  bool ReadSettings(const QtKroInit& init);
  void ServeRequests();
  // Answers every request taken but not answered, and every request still
  // waiting in the request port, with a failure record and status 4.
  void FailUnanswered();
  void FailRequest(const QtKroRequest& request);

  // Requests taken from the request port and not answered yet, oldest first.
  RefPtrConstVect<QtKroRequest> m_open;
};
