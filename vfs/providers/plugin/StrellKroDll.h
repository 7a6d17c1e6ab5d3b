// StrellKroDll: the provider of a mount that a plug-in module serves. The
// root loads the module (KroPluginModules) and creates one StrellKroDll per
// such mount; the component hands the module its settings, turns each
// request into the C records of include/kro/KroPlugin.h, calls the module,
// and turns what the module sends back through its context callbacks into
// responses, log records and upload notifications.
//
// Contexts: the main context serves the module during an export call, on
// the main thread. An asynchronous context, acquired while a request is
// processed, lets the module answer that request later from any thread;
// what it sends travels through StrellKroDllHelper.
//
// A failing callback returns 0. A fault of the module's use of the
// interface that cannot harm the session is refused and logged without
// ending anything: a second response to one request (dropped), a response
// through the main context outside the call that received the request or
// from another thread, and null records. Other callback failures and
// SetException end the mount when the running export returns (on an
// asynchronous context, the helper ends with them).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "base/CritSec.h"
#include "include/kro/KroPlugin.h"
#include "platform/WinTypes.h"
#include "vfs/StrellKroProvider.h"

class KroLog;

class StrellKroDll : public StrellKroProvider {
 public:
  // A request being served, shared by the main context and the
  // asynchronous contexts acquired for it: answered is set by the one
  // response that goes out.
  struct RequestSlot : RefCountable {
    explicit RequestSlot(RefPtrConst<QtKroRequest> r) : request(std::move(r)) {}
    RefPtrConst<QtKroRequest> request;
    std::atomic<bool> answered{false};
  };

  struct HandleEntry {
    bool isDirectory = false;
    bool internal = false;
    bool directoryBlocked = false;
    bool leftOutLogged = false;  // the listing's one record of names left out is sent
    RefPtrConst<QtStr> path;
    RefPtr<QtOutPort<QtKroLog>> logPort;
  };

  // What the main context and the asynchronous contexts of a mount share;
  // fixed after HandleInit except the handle map, guarded by lock.
  struct SharedData : RefCountable {
    std::thread::id mainThread;
    uint32_t handlerIdx = 0;
    RefPtrConst<QtStr> moduleName;
    RefPtrConst<QtStr> mountPath;
    RefPtr<QtStr> componentName;
    RefPtr<QtOutPort<QtKroLog>> initLogPort;
    RefPtrConst<QtStr> dirWhitelist;
    RefPtrConst<QtStr> dirBlacklist;
    int32_t moduleVersion = 0;
    CritSec lock;
    std::map<uint64_t, HandleEntry> handles;
  };

  enum class Phase : int32_t { Init = 0, Request = 1, Destroy = 2 };

  struct Context : KRO_Context {
    Context(StrellKroDll* owner, RefPtr<SharedData> shared);
    Phase phase = Phase::Init;
    RefPtr<RequestSlot> slot;  // the request served; null between calls
    StrellKroDll* owner;       // null for an asynchronous context
    RefPtr<SharedData> shared;
    bool initLogSent = false;
    std::atomic<uint32_t> refs{1};
  };

  // mountIndex: the mount's place in the root's Provider list; module: the
  // module the root loaded under moduleFileName (null when it has none).
  StrellKroDll(uint32_t mountIndex, RefPtrConst<QtStr> moduleFileName, HMODULE module);
  ~StrellKroDll() override;

  FiberStackParams GetStackParams() const override { return FiberStackParams{4096, 0x40000, false}; }
  RefPtrConst<QtStr> GetModuleName() const override { return m_moduleName; }
  void Run() override;

  // Handle numbers and the bytes that carry them to the client: the
  // little-endian bytes without trailing zero bytes (0 is empty). Bytes
  // ending in 0, or more than 8, do not decode.
  static bool HandleBytesToNumber(SeqPtr<unsigned char> bytes, uint64_t& number);
  static RefPtr<QtBytes> NumberToHandleBytes(uint64_t number);

  // The C form of attributes and back; AttrsToModule points the ACE array
  // into aceBuffer and the texts into attrs.
  static KRO_Attrs AttrsToModule(const QtKroAttrs* attrs, std::vector<KRO_Ace>& aceBuffer);
  static RefPtr<QtKroAttrs> AttrsFromModule(const KRO_Attrs& attrs);

  // The number of contexts alive in the process; for tests.
  static uint64_t LiveAsyncContexts();

 protected:
  bool HandleInit(const QtKroInit& init) override;
  void HandleRequest(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                     uint64_t& index) override;
  void HandleTriggers() override { SweepAnswered(); }
  void HandleDestroy() override;

 private:
  friend struct DllCallbacks;
  enum class Failure { None, WaitAbandoned, MustUnload, Failed };

  // Calls HandleKroDestroy once and settles the requests still open.
  void DestroyModule();
  // Raises the failure a callback kept during the last export call.
  void RethrowFailure();
  // Keeps the first failure of an export call.
  void KeepFailure(Failure kind, RefPtr<QtError> error);
  // Requests answered through asynchronous contexts count as answered for
  // the provider base.
  void SweepAnswered();
  // Forwards one request to the module, or refuses it.
  void ForwardRequest(const QtKroRequest& request);

  // Refusals of requests that never reach the module.
  void RefuseInvalidHandle(const QtKroRequest& request, bool byHandle);
  void RefuseDataCopy(const QtKroRequest& request, bool readBad, bool writeBad);
  void RefuseOldVersion(const QtKroRequest& request, SeqPtr<WCHAR> path, bool byHandle);
  void RefuseUnsupported(const QtKroRequest& request);
  void RefuseBlockedDirectory(const QtKroRequest& request, uint32_t attrFlags, SeqPtr<WCHAR> path);

  uint32_t m_mountIndex;
  RefPtrConst<QtStr> m_moduleFileName;
  HMODULE m_module;
  RefPtrConst<QtStr> m_moduleName;
  RefPtr<SharedData> m_shared;
  Context m_main;
  std::thread::id m_mainThread;
  std::atomic<bool> m_inExport{false};
  bool m_destroyed = false;
  Failure m_failure = Failure::None;
  RefPtr<QtError> m_failureError;
  KRO_InitFn m_init = nullptr;
  KRO_RequestFn m_request = nullptr;
  KRO_DestroyFn m_destroy = nullptr;
  std::vector<KRO_Ace> m_aces;
  // Requests forwarded and not yet seen answered.
  std::vector<RefPtr<RequestSlot>> m_open;
};
