// The front end's request loop: client bytes in, file-system requests out
// in batches, responses released in request order, the end of the session.
#include "base/Ensure.h"
#include "base/WException.h"
#include "framework/StrellCtlST.h"
#include "fsproto/FsEnumNames.h"
#include "fsproto/KroDecoder.h"
#include "fsproto/KroEncoder.h"
#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroPlainRequest.h"
#include "fsproto/QtKroRead.h"
#include "framework/QtBytesEncodeContext.h"
#include "platform/Event.h"
#include "server/ServerPipes.h"
#include "server/StrellKroServer.h"
#include "vfs/KroLogPort.h"

namespace {

uint64_t Capped(uint64_t n) { return n < StrellKroServer::kMaxWeightedLength ? n : StrellKroServer::kMaxWeightedLength; }

}  // namespace

uint64_t StrellKroServer::RequestWeight(const QtKroRequest& request) {
  uint64_t weight = request.Footprint();
  const Quantum* content = request.m_content.Get();
  switch (request.m_type) {
    case KroRequestType::Read:
      if (const QtKroRead* r = FastDynCast<const QtKroRead>(content)) weight += Capped(r->m_length);
      break;
    case KroRequestType::CheckFileHandle:
      if (const QtKroCheckFileHandle* c = FastDynCast<const QtKroCheckFileHandle>(content))
        weight += Capped(c->m_length);
      break;
    case KroRequestType::CheckFileName:
      if (const QtKroCheckFileName* c = FastDynCast<const QtKroCheckFileName>(content))
        weight += Capped(c->m_length);
      break;
    case KroRequestType::FileCopy:
      weight += kMaxWeightedLength;
      break;
    case KroRequestType::DataCopy:
      if (const QtKroDataCopy* c = FastDynCast<const QtKroDataCopy>(content)) weight += Capped(c->m_readLength);
      break;
    default:
      break;
  }
  return weight;
}

bool StrellKroServer::CanAcceptInput() const {
  return m_outstanding.size() < kMaxOutstanding && m_outstandingWeight < kMaxOutstandingWeight;
}

void StrellKroServer::SubmitRequest(const RefPtr<QtKroRequest>& request) {
  if (m_waitingRequests.empty() && !m_outstanding.Contains(request->m_id) && CanAcceptInput())
    DispatchRequest(request);
  else
    m_waitingRequests.push_back(request);
}

void StrellKroServer::DispatchRequest(const RefPtr<QtKroRequest>& request) {
  const uint64_t weight = RequestWeight(request.GetRef());
  m_outstandingWeight += weight;
  m_outstanding.Push(request->m_id, weight);
  request->m_outResponse = m_responseReplyPort;
  request->m_outLog = m_logReplyPort;
  if (!m_pendingBatch) m_pendingBatch = new QtVect<QtKroRequest>();
  m_pendingBatch->Add(RefPtrConst<QtKroRequest>(request.Get()));
}

void StrellKroServer::OfferPendingBatch() {
  if (!m_pendingBatch || m_pendingBatch->Size() == 0) return;
  if (GetController()->TryPutQuantum(&m_outRequests, RefPtr<Quantum>(m_pendingBatch.Get()))) m_pendingBatch.Reset();
}

void StrellKroServer::PopOutstanding() {
  const uint64_t weight = m_outstanding.Front().weight;
  m_outstanding.PopFront();
  m_outstandingWeight = weight < m_outstandingWeight ? m_outstandingWeight - weight : 0;
}

uint64_t StrellKroServer::DropSession() {
  if (const HANDLE dropped = KroSessionDroppedEvent(m_logReplyPort.Get())) SetEvent(dropped);
  return Now() + kCtrlEndGraceMs;
}

void StrellKroServer::EndOfInput() {
  if (const HANDLE ended = KroSessionInputEndedEvent(m_logReplyPort.Get())) SetEvent(ended);
}

bool StrellKroServer::ClientLeft() {
  ClientOutput* client = GetClientOutput();
  if (!client) return false;
  if (client->OutputGone()) return true;
  GetController()->AddTimer(Now() + kClientGoneCheckMs, TimerType::Soft);
  return false;
}

void StrellKroServer::RunRequests() {
  StrellCtlST* ctl = GetController();
  BytesQueue queue;
  bool inputFinished = false;
  bool inputClosed = false;
  uint64_t deadline = 0;
  // Once the input has closed or the control pipe has ended, failures of the
  // standard-output pipe are no longer reported. The port stays linked: its
  // multiplexer would otherwise be orphaned and end before the last replies
  // and the end of data have gone out.
  bool reportStdOut = true;
  InPort* list[16];
  InPort* const always[] = {&m_inResponse,  &m_inKroLog,   &m_inKroUpload,  &m_inRootError,
                            &m_inStdErrError, &m_inCtrlError, &m_inStdInError, &m_inStdOutError};
  OutPort* requestOut[] = {&m_outRequests};

  for (;;) {
    // 1. What may wake the loop. Client bytes are watched only while they
    // could be taken (step 10), so that unread bytes never keep it busy.
    // Once the control stream has ended the server has dropped the session,
    // and once the standard output has failed the client has gone (step 4):
    // only the requests already outstanding are served, and what the client
    // sent after them is never taken.
    uint64_t n = 0;
    const bool takingInput = !inputFinished && !deadline && m_waitingRequests.empty() && CanAcceptInput();
    if (takingInput) {
      list[n++] = &m_inStdInBytes;
      list[n++] = &m_inStdInStdEof;
    }
    if (!inputClosed) list[n++] = &m_inStdInEof;
    if (!deadline) list[n++] = &m_inCtrlEof;
    for (InPort* p : always) list[n++] = p;

    // 2. Nothing to do: check the pipes and the root, then wait.
    while (!ctl->HasInput(list, n)) {
      if (!ctl->IsLinked(&m_inStdErrError) || !ctl->IsLinked(&m_inRootError)) return;
      if (!inputClosed && !ctl->IsLinked(&m_inStdInError)) {
        reportStdOut = false;
        inputClosed = true;
        EndOfInput();
        break;
      }
      if (!deadline && !ctl->IsLinked(&m_inCtrlError)) {
        reportStdOut = false;
        deadline = DropSession();
      }
      // A client whose input is not being read (it ended, or the requests
      // outstanding hold it back) is seen to leave by its output alone.
      if (!deadline && (inputFinished || inputClosed || !takingInput) && !m_outstanding.empty() && ClientLeft()) {
        reportStdOut = false;
        deadline = DropSession();
      }
      if (deadline) {
        ctl->AddTimer(deadline, TimerType::Hard);
        if (Now() >= deadline || m_outstanding.empty()) return;
      }
      // Records handed on may have let other components run, which may
      // have changed what the tests above found: they are made again.
      if (ReleaseOrTimeHeldRecords()) continue;
      ctl->AddExitChild();
      if (m_pendingBatch) {
        ctl->WaitInPort(list, n, nullptr, 0, requestOut, 1);
        OfferPendingBatch();
      } else {
        ctl->WaitInPort(list, n);
      }
    }

    // 3. The standard-error pipe.
    if (RefPtr<Quantum> e = Take(m_inStdErrError)) throw RelayedExit{RefPtr<QtError>(e.DynCast<QtError>())};
    if (!ctl->IsLinked(&m_inStdErrError)) return;

    // 4. Pipe errors, logs, uploads and root errors to the server. A
    // failure of the standard-output pipe means that no reply reaches the
    // client any more (it has gone, or the server stopped reading): the
    // session ends as one the server dropped, with only the requests
    // already outstanding served and nothing more taken.
    // Mostly nothing of it is queued: one look at the ports passes it over.
    if (NoticesQueued()) {
      if (!ReportPipeError(m_inCtrlError, u"Ctrl")) OfferPendingBatch();
      if (!ReportPipeError(m_inStdInError, u"StdIn")) OfferPendingBatch();
      const bool outputFailed = ctl->HasInput(&m_inStdOutError);
      if (!reportStdOut)
        while (Take(m_inStdOutError)) {
        }
      else if (!ReportPipeError(m_inStdOutError, u"StdOut"))
        OfferPendingBatch();
      if (outputFailed && !deadline) {
        reportStdOut = false;
        deadline = DropSession();
      }
      RelayKroLogsAndUploads();
      RelayRootErrors();
    }

    // 5. The standard-input stream ended.
    if (!inputClosed && (ctl->HasInput(&m_inStdInEof) || !ctl->IsLinked(&m_inStdInEof))) {
      ctl->UnlinkAndClear(&m_inStdInEof);
      reportStdOut = false;
      inputClosed = true;
      EndOfInput();
    }
    // 6. The control stream ended: outstanding requests get a grace period.
    if (!deadline && (ctl->HasInput(&m_inCtrlEof) || !ctl->IsLinked(&m_inCtrlEof))) {
      ctl->UnlinkAndClear(&m_inCtrlEof);
      reportStdOut = false;
      deadline = DropSession();
    }
    // 7.
    if (deadline && Now() >= deadline) return;

    // 8. Responses, released in request order.
    while (RefPtr<Quantum> q = Take(m_inResponse))
      if (!ReleaseResponse(RefPtr<QtKroResponse>(q.DynCast<QtKroResponse>()))) return;

    // 9. Waiting requests, while the limits allow and no id repeats.
    while (!deadline && !m_waitingRequests.empty() && CanAcceptInput()) {
      if (m_outstanding.Contains(m_waitingRequests.front()->m_id)) break;
      RefPtr<QtKroRequest> r = m_waitingRequests.front();
      m_waitingRequests.pop_front();
      DispatchRequest(r);
    }

    // 10. New client bytes.
    if (!inputFinished && !deadline && m_waitingRequests.empty() && CanAcceptInput()) {
      while (RefPtr<Quantum> q = Take(m_inStdInBytes)) queue.Append(RefPtr<QtBytes>(q.DynCast<QtBytes>()));
      if (!ProcessStdInData(queue)) return;
      if (ctl->HasInput(&m_inStdInStdEof)) {
        inputFinished = true;
        EndOfInput();
        InPort* ended[] = {&m_inStdInBytes, &m_inStdInStdEof};
        ctl->UnlinkAndClear(ended, 2);
      }
    }
    // The requests of this pass go to the root now if it has room: a wait
    // for room would hand them on only in the controller's next cycle.
    OfferPendingBatch();

    // 11. All input answered: end the client's output; after the control
    // stream's end, the last outstanding answer ends the loop.
    if (deadline && m_outstanding.empty()) return;
    if ((inputFinished || inputClosed) && m_waitingRequests.empty() && m_outstanding.empty()) {
      PutQuantum(m_outStdOutStdEof, RefPtr<QtSubsysStdEof>(new QtSubsysStdEof()));
      return;
    }
  }
}

bool StrellKroServer::ProcessStdInData(BytesQueue& queue) {
  return m_mode == Mode::Kro ? ProcessKroStdInData(queue) : m_sftp.ProcessStdInData(queue);
}

bool StrellKroServer::ProcessKroStdInData(BytesQueue& queue) {
  for (;;) {
    BytesQueueDecodeContext ctx(&queue);
    RefPtr<QtKroPlainRequest> plain(new QtKroPlainRequest());
    const uint32_t result = KroDecoder::Decode(ctx, plain.GetRef(), 0);
    switch (result) {
      case kKroPacketOk: {
        RefPtr<QtKroRequest> request(new QtKroRequest());
        request->m_id = plain->m_id;
        request->m_type = plain->m_type;
        request->m_content = plain->m_content;
        // Only this process marks requests as its own; a peer never can.
        request->m_internal = false;
        SubmitRequest(request);
        continue;
      }
      case kKroPacketIncomplete:
        return true;
      case kKroPacketTooBig: {
        SubsysLog log;
        log.m_code = 266578;
        log.m_suppressTo = 366859;
        log.AddException(u"result", SeqPtr<WCHAR>(u"Packet size is too big."));
        SendSubsysLog(log);
        return false;
      }
      case kKroPacketUnreadable: {
        SubsysLog log;
        log.m_code = 266578;
        log.m_suppressTo = 366859;
        log.AddException(u"result", OpEx(u"KroDecoder::Decode() failed, call stack:", ctx));
        SendSubsysLog(log);
        return false;
      }
      case kKroPacketUnknownType:
      case kKroPacketInternalType:
      case kKroPacketWrongContent: {
        SubsysLog log;
        log.m_code = 266579;
        log.m_suppressTo = 366860;
        log.AddParameters().AddNum(u"packetType", static_cast<uint32_t>(plain->m_type), 0);
        log.AddException(u"result", SeqPtr<WCHAR>(result == kKroPacketUnknownType    ? u"Unrecognized KRO packet"
                                                   : result == kKroPacketInternalType ? u"Unexpected KRO packet"
                                                                                      : u"Invalid KRO packet"));
        SendSubsysLog(log);
        return false;
      }
      default:
        KRO_ENSURE_TEXT(false, "!\"Unhandled result from KroDecoder::Decode()\"", "StrellKroServer::ProcessStdInData");
        return false;
    }
  }
}

bool StrellKroServer::ReleaseResponse(const RefPtr<QtKroResponse>& response) {
  const uint32_t id = response->m_id;
  if (m_outstanding.empty()) {
    ReportResponseError(u"A provider generated an KRO response when no requests are outstanding.");
    return false;
  }
  if (id == m_outstanding.Front().id) {
    PopOutstanding();
    if (!ProcessKroResponse(response)) return false;
    while (!m_outstanding.empty()) {
      auto held = m_heldResponses.find(m_outstanding.Front().id);
      if (held == m_heldResponses.end()) break;
      PopOutstanding();
      const RefPtr<QtKroResponse> next = held->second;
      m_heldResponses.erase(held);
      if (!ProcessKroResponse(next)) return false;
    }
    return true;
  }
  if (!m_outstanding.Contains(id)) {
    ncwstring text(u"KRO response with ID ");
    text += ncwstring::FromNumber(id, 10);
    text += u", type ";
    text += KroResponseTypeName(static_cast<uint32_t>(response->m_type));
    text += u" does not match an outstanding request. Front outstanding request ID: ";
    text += ncwstring::FromNumber(m_outstanding.Front().id, 10);
    ReportResponseError(text.AsSeq());
    return false;
  }
  if (m_heldResponses.count(id)) {
    ncwstring text(u"A provider generated an KRO response with duplicate ID ");
    text += ncwstring::FromNumber(id, 10);
    text += u".";
    ReportResponseError(text.AsSeq());
    return false;
  }
  m_heldResponses.emplace(id, response);
  return true;
}

void StrellKroServer::ReportResponseError(SeqPtr<WCHAR> text) {
  SubsysLog log;
  log.m_code = m_mode == Mode::Kro ? 266580 : 264284;
  log.m_suppressTo = m_mode == Mode::Kro ? 366861 : 364826;
  log.AddException(u"result", WStrException(text));
  SendSubsysLog(log);
}

bool StrellKroServer::ProcessKroResponse(const RefPtr<QtKroResponse>& response) {
  if (m_mode != Mode::Kro) return m_sftp.ProcessKroResponse(response.GetRef());
  QtBytesEncodeContext ctx(256);
  const uint32_t result = KroEncoder::Encode(ctx, response.GetRef(), 0);
  if (result == kKroPacketOk) {
    RefPtr<QtBytes> bytes = ctx.Bytes();
    ctx.Reset(0);
    PutAndOffer(m_outStdOutBytes, RefPtr<Quantum>(bytes.Get()));
    return true;
  }
  SubsysLog log;
  log.m_code = 266577;
  log.m_suppressTo = 366858;
  log.AddParameters().AddNum(u"packetType", static_cast<uint32_t>(response->m_type), 0);
  switch (result) {
    case kKroPacketTooBig:
      log.AddException(u"result", SeqPtr<WCHAR>(u"Packet size is too big."));
      break;
    case kKroPacketUnreadable:
      log.AddException(u"result", OpEx(u"KroEncoder::Encode() failed, call stack:", ctx));
      break;
    case kKroPacketUnknownType:
      log.AddException(u"result", SeqPtr<WCHAR>(u"Unrecognized KRO packet."));
      break;
    case kKroPacketInternalType:
      log.AddException(u"result", SeqPtr<WCHAR>(u"Unexpected KRO packet"));
      break;
    case kKroPacketWrongContent:
      log.AddException(u"result", SeqPtr<WCHAR>(u"Invalid KRO packet."));
      break;
    default:
      KRO_ENSURE_TEXT(false, "!\"Unhandled result from KroEncoder::Encode()\"", "StrellKroServer::ProcessKroResponse");
  }
  SendSubsysLog(log);
  return false;
}
