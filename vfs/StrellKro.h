// StrellKro: the base of every file-system component (the root, the
// providers, the emulator). It names the component for the log records
// (module name, mount path, root path) and sends answers: each request gets
// exactly one QtKroResponse and any number of QtKroLog records, both through
// the reply ports that travel inside the request.
//
// A reply port (QtOutPort) is an out-port of the requesting component. The
// answering component never writes to it: it builds a temporary out-port of
// its own, links it to every in-port the carried port feeds, puts the reply
// there and drops the port again, so each reply travels on its own short
// link and reaches whoever sent the request.
#pragma once

#include <cstdint>

#include "framework/QtOutPort.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/QtKroAttrs.h"
#include "fsproto/QtKroCheckFileReply.h"
#include "fsproto/QtKroData.h"
#include "fsproto/QtKroHandle.h"
#include "fsproto/QtKroLog.h"
#include "fsproto/QtKroName.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroRequest.h"
#include "fsproto/QtKroResponse.h"
#include "fsproto/QtKroSpaceAvailReply.h"
#include "fsproto/QtKroStatus.h"
#include "fsproto/QtKroStatvfsReply.h"
#include "fsproto/QtKroWinPathReply.h"

class KroLog;

class StrellKro : public StrellComponent {
 public:
  // The texts that head every log record of the component: the module name
  // of its class, and for a provider its mount path and RootPath setting
  // (null for the root).
  virtual RefPtrConst<QtStr> GetModuleName() const = 0;
  virtual RefPtrConst<QtStr> GetMountPath() const = 0;
  virtual RefPtrConst<QtStr> GetRootPath() const = 0;

  // Sends the response through the request's m_outResponse; waits until the
  // receiver accepts it. A request without a response port fails the ensure
  // check.
  void SendResponse(const QtKroRequest& request, const RefPtr<QtKroResponse>& response);
  // Sends the record through logPort with the internal flag; nothing at all
  // when logPort is null or its receiver would drop the record.
  void SendLog(const RefPtr<QtOutPort<QtKroLog>>& logPort, bool internal, const KroLog& log);
  // The request's own log port and internal flag.
  void SendLog(const QtKroRequest& request, const KroLog& log);
  // Whether a record with this code for the request is kept by whoever
  // receives it; a record that is not is never built (the sending above
  // leaves it out too).
  static bool LogWanted(const QtKroRequest& request, uint32_t code);

  // Responses of each kind, with the request's id.
  void SendStatusResponse(const QtKroRequest& request, const RefPtrConst<QtKroStatus>& status);
  void SendHandleResponse(const QtKroRequest& request, const RefPtrConst<QtKroHandle>& handle);
  void SendDataResponse(const QtKroRequest& request, const RefPtrConst<QtKroData>& data);
  void SendNamesResponse(const QtKroRequest& request, const RefPtrConst<QtKroNames>& names);
  void SendAttrsResponse(const QtKroRequest& request, const RefPtrConst<QtKroAttrs>& attrs);
  void SendNameResponse(const QtKroRequest& request, const RefPtrConst<QtKroName>& name);
  void SendWinPathReply(const QtKroRequest& request, const RefPtrConst<QtKroWinPathReply>& reply);
  void SendCheckFileReply(const QtKroRequest& request, const RefPtrConst<QtKroCheckFileReply>& reply);
  void SendSpaceAvailReply(const QtKroRequest& request, const RefPtrConst<QtKroSpaceAvailReply>& reply);
  void SendStatvfsReply(const QtKroRequest& request, const RefPtrConst<QtKroStatvfsReply>& reply);

  // A status of the code with its English message.
  void SendStatus(const QtKroRequest& request, uint32_t code);
  void SendStatusWithText(const QtKroRequest& request, uint32_t code, SeqPtr<WCHAR> message,
                          RefPtrConst<QtStr> languageTag = nullptr);

 protected:
  // Called after a response to request has been put; the provider base
  // keeps track of which requests of a batch are answered.
  virtual void OnAnswered(const QtKroRequest&) {}

 private:
  void SendTyped(const QtKroRequest& request, KroResponseType type, RefPtrConst<QuantumS> content);
};
