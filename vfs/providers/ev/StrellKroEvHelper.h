// StrellKroEvHelper: the one component of the process that owns the event
// pipe, the pair of pipes to the external event handler that serves the
// event-handler mounts (StrellKroEv).
//
// It takes the QtKroEvRequest quanta of every registered provider, gives
// each a packet id unique on the pipe, writes it as one frame of the
// multiplexer stream to the query pipe, reads QtKroEvResponse frames from
// the answer pipe and hands each back to the provider that sent the
// request, with the provider's own request id restored.
//
// The event handler is a program outside the process, so nothing it sends
// may end the process. Whatever goes wrong on the pipe (the handler closed
// it or died, sent a frame above kMaxFrameSize or bytes that are no frame,
// or left a request unanswered for longer than the response time-out) ends
// the handler's session: the helper writes one log record saying why and
// ends without an error. The providers' waits are then abandoned and their
// requests answered with status 13 (NoMedia). A response whose packet id is
// not in flight is dropped and logged; the session goes on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "framework/QtHandle.h"
#include "framework/QtOutPort.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtAbort.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"
#include "fsproto/QtKroEvRequest.h"
#include "fsproto/QtKroEvResponse.h"
#include "fsproto/QtKroLog.h"

// One request on the pipe: the provider's own id, the provider's index and
// when it was numbered (the controller's tick).
struct EvInFlight {
  uint32_t requestId;
  uint64_t providerIdx;
  uint64_t sentTick;
};

class StrellCtlST;

class StrellKroEvHelper : public StrellComponent {
 public:
  // The largest frame taken from the answer pipe: the largest legitimate
  // response (a read of at most a few MiB, a long name list) fits with room.
  static constexpr uint32_t kMaxFrameSize = 10u << 20;
  // Milliseconds an event handler may take over one request unless the root
  // settings say otherwise ("EvmTimeout", in seconds; 0 waits for ever).
  static constexpr uint64_t kDefaultTimeoutMs = 60000;

  // logPort: where the record that ends a session goes (may be null).
  StrellKroEvHelper(uint64_t timeoutMs, RefPtr<QtOutPort<QtKroLog>> logPort);
  ~StrellKroEvHelper() override;

  // Registers a provider before the helper starts: links its request
  // out-port to a new in-port of the helper and a new out-port of the
  // helper to its response in-port. The provider's position in the list is
  // its index.
  void AddProvider(StrellCtlST& ctl, OutPort& requestOut, InPort& responseIn);

  void Run() override;

  // --- packet ids --------------------------------------------------------------
  // The id for a new request given the ids in flight: 0 for none, else one
  // above the largest, or below the smallest when the largest is
  // 0xFFFFFFFF. False when neither is free.
  static bool NextPacketId(const std::map<uint32_t, EvInFlight>& inFlight, uint32_t& id);

  // Ports, in declaration order.
  AutoInPort<QtEof> m_eofIn;
  AutoInPort<QtHandle> m_queryHandleIn;
  AutoInPort<QtHandle> m_answerHandleIn;
  AutoInPort<QtError> m_errorIn;
  AutoInPort<QtKroEvResponse> m_responseIn;
  AutoInPort<QtEof> m_pipeEndIn;
  AutoOutPort<QtEof> m_eofOut;
  AutoOutPort<QtKroEvRequest> m_requestOut;
  // Ends the pipe writer at once when the session ends on a fault: a
  // handler that stopped reading must not keep a write pending for ever.
  AutoOutPort<QtAbort> m_abortOut;

 private:
  struct Provider {
    TypedInPort<QtKroEvRequest> in;
    TypedOutPort<QtKroEvResponse> out;
  };

  bool RunSetup();
  void RunMain();
  void SetUpQuerySide(const RefPtr<QtHandle>& handle);
  void SetUpAnswerSide(const RefPtr<QtHandle>& handle);
  void RouteResponses();
  // False when no packet id is free (the session ends).
  bool TakeRequests();
  // Ends the session: one record with the reason, then a normal end.
  void EndSession(SeqPtr<WCHAR> reason);
  void LogStrayResponse(uint32_t packetId);
  void SendLog(const class KroLog& log);

  uint64_t m_timeoutMs;
  RefPtr<QtOutPort<QtKroLog>> m_logPort;
  std::vector<std::unique_ptr<Provider>> m_providers;
  std::map<uint32_t, EvInFlight> m_inFlight;
  RefPtr<QtKroEvRequest> m_held;
  bool m_querySide = false;
  bool m_answerSide = false;
  uint64_t m_strayResponses = 0;
};
