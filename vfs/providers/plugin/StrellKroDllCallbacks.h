// The context callbacks of the plug-in provider: the C entry points that a
// module reaches through KRO_Context, and the frame they share (failure
// handling, the checks of a context's use).
#pragma once

#include <functional>

#include "base/basic_ncstring.h"
#include "vfs/providers/plugin/StrellKroDll.h"

struct DllCallbacks {
  // A failure that ends the mount (main context) or the helper
  // (asynchronous context): "StrellKroDll: <name>() handler failed: <reason>".
  struct CallbackFailure {
    SeqPtr<WCHAR> reason;
  };
  // A misuse that cannot harm the session: refused, logged, nothing ends.
  struct SoftFailure {
    SeqPtr<WCHAR> reason;
  };

  static KRO_BOOL SendResponse(KRO_Context* c, const KRO_Response* response);
  static KRO_BOOL SendLog(KRO_Context* c, const KRO_Log* log);
  static KRO_BOOL SendLogByHandle(KRO_Context* c, uint64_t handle, const KRO_Log* log);
  static KRO_BOOL AddWaitObject(KRO_Context* c, void* object);
  static KRO_BOOL AddTimer(KRO_Context* c, uint32_t milliseconds);
  static KRO_BOOL Wait(KRO_Context* c);
  static KRO_BOOL SetException(KRO_Context* c, const KRO_WCHAR* message);
  static KRO_BOOL AcquireAsyncContext(KRO_Context* c, KRO_Context** asyncContext);
  static KRO_BOOL ReleaseAsyncContext(KRO_Context* c);

  static KRO_BOOL Frame(KRO_Context* c, const WCHAR* name, const std::function<void(StrellKroDll::Context&)>& body);
  // The live context behind a pointer from the module; null for anything else.
  static StrellKroDll::Context* Find(KRO_Context* c);
  static void Forget(StrellKroDll::Context* ctx);
  static StrellKroDll::Context* NewAsyncContext(StrellKroDll::Context& main);
  static void DropAsyncContext(StrellKroDll::Context* ctx);

  static RefPtr<QtError> MakeError(const StrellKroDll::Context& ctx, SeqPtr<WCHAR> desc);
  static void Route(StrellKroDll::Context& ctx, RefPtr<QtError> error);
  static bool OnMainThreadInExport(const StrellKroDll::Context& ctx);
  // Refuses a main context outside the export call that received it.
  static void CheckMainUse(const StrellKroDll::Context& ctx);
  static void LogSoftFailure(StrellKroDll::Context& ctx, const WCHAR* name, SeqPtr<WCHAR> reason);

  // Sends a module's log record through port (SendLog, SendLogByHandle).
  static void SendModuleLog(StrellKroDll::Context& ctx, const RefPtr<QtOutPort<QtKroLog>>& port, bool internal,
                            const KRO_Log* log);
  // The response of a module's record for request; throws CallbackFailure
  // for a type that is not accepted and SoftFailure for null records.
  static RefPtr<QtKroResponse> ResponseFromModule(const StrellKroDll::SharedData& shared, const QtKroRequest& request,
                                                  const KRO_Response& response);
  // A ReadDir's Names response without the names that cannot be names
  // here (KroIsListableName; "." and ".." stay for the root, which lists
  // its own). The first listing of a handle that leaves any out logs one
  // record naming the first of them; the same response when none goes.
  static RefPtr<QtKroResponse> KeepListableNames(StrellKroDll::Context& ctx, const QtKroRequest& request,
                                                 const RefPtr<QtKroResponse>& response);
  // A READLINK answer whose text holds bytes that are not UTF-8 becomes a
  // failure (and its record): the client is never given another name.
  static RefPtr<QtKroResponse> RefuseUnreadableLinkText(StrellKroDll::Context& ctx, const QtKroRequest& request,
                                                        const RefPtr<QtKroResponse>& response);
  static void UpdateHandleMap(StrellKroDll::SharedData& shared, const QtKroRequest& request,
                              const KRO_Response& response);
};
