// StrellKroSftp: the blocking SFTP calls. A handler sends an operation
// through the session and waits on the provider's fiber: the fiber yields to
// the controller until the operation's done event (or the client's event
// queue) is signalled, so every other component goes on running. Also the
// records and answers that every status-only request shares.
#include "base/WaitForManyObjects.h"
#include "framework/StrellCtlST.h"
#include "platform/Time.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/sftp/StrellKroSftp.h"

KroRequestPaths StrellKroSftp::PathsOf(const RefPtrConst<QtStr>& path) {
  KroRequestPaths paths;
  if (path) paths.Add(path);
  return paths;
}

void StrellKroSftp::Send(const RefPtr<SshClient::Sftp::Op>& op) {
  if (op->GetRequestType() != 5) ++m_otherSends;  // SSH_FXP_READ
  // The rest of a request whose wait gave up on the connection fails the
  // same way, without a connection.
  if (GaveUpDuringThisRequest()) {
    op->SetStatusReply(m_gaveUp.status);
    op->Signal();
    return;
  }
  // Without a connection since a start failed, the request fails as any
  // other without one, with the reason the start failed.
  if (m_startFailed && !m_sftpSession->GetVersionInfo())
    if (const basic_ncstring<WCHAR> why = StartFailure(); !why.empty()) {
      op->SetStatusReply(NotConnectedStatus(why.AsSeq()));
      op->Signal();
      return;
    }
  m_sftpSession->Send(op);
}

void StrellKroSftp::HandleRequest(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                                  uint64_t& index) {
  try {
    // Reads or writes in flight are answered before any other request is
    // served, so answers keep the order of the requests.
    if (!m_pendingIo.empty() && !ContinuesPendingIo(request.GetRef())) DrainPendingIo();
    // A connection given up on before is made anew for this request.
    const Serving serving(*this);
    StrellKroProvider_Dispatcher::HandleRequest(request, batch, index);
  } catch (...) {
    LogConnectionParams(LogCodeOf(request.GetRef()), request->m_outLog);
    throw;
  }
  LogConnectionParams(LogCodeOf(request.GetRef()), request->m_outLog);
}

void StrellKroSftp::YieldForEvents(HANDLE first, HANDLE second, bool closable, uint64_t until) {
  StrellCtlST* ctl = GetController();
  if (until) ctl->AddTimer(until, TimerType::Hard);
  for (HANDLE event : {first, second})
    if (event) ctl->AddWaitObject(event, u"StrellKroSftp::YieldForEvents", __LINE__);
  WatchLeaving();
  if (!closable) {
    // The clean-up's waits run after the close order: the close port
    // would wake the fiber at once, so only the events count.
    ctl->WaitInPort(static_cast<InPort* const*>(nullptr), 0);
    return;
  }
  try {
    ctl->AddUnlinkWaitPort();
    InPort* close = &m_inClose;
    ctl->WaitInPort(nullptr, 0, &close, 1, nullptr, 0);
  } catch (WaitAbandoned&) {
    throw KroCloseException();
  }
}

void StrellKroSftp::NoteProgress() {
  // The bytes of the server's SFTP stream, and those of a long packet still
  // on its way (a slow link takes a while over one). The latter fall back
  // once the packet is whole, before the stream has counted it: the most
  // seen is kept. The bytes of replies to requests sent after one still
  // waiting are left out: they tell nothing of that one's reply.
  const uint64_t later = m_sftpSession->GetLaterReplyBytes();
  uint64_t arrived = m_sftpSession->GetArrivedBytes();
  if (m_connection) arrived += m_connection->GetPartialBytes();
  arrived = arrived > later ? arrived - later : 0;
  Progress& p = m_progress;
  const bool grew = arrived > p.arrived;
  if (grew) p.arrived = arrived;
  const uint64_t now = GetTickCount64();
  // What came before the client left buys no time after it, nor what came
  // before it had gone.
  if (!m_leftTick && ClientLeaving()) {
    m_leftTick = now;
    p.bytes = p.arrived;
  }
  if (!m_goneTick && ClientGone()) {
    m_goneTick = now;
    p.bytes = p.arrived;
  }
  // A reply that answered the oldest request then waiting shows a server
  // at work on the requests still out, as long as the client can take the
  // replies (its output is open, even once its input has ended); bytes
  // count only in steps of the slowest link allowed, so a reply that
  // trickles does not keep a request waiting.
  const uint64_t replies = m_sftpSession->GetReplyCount();
  const bool replied = replies != p.replies;
  p.replies = replies;
  // A client whose input has ended but who still reads its replies waits
  // for requests that may still be on their way out: a server cannot
  // answer a write it has not had whole, and over a slow uplink a batch of
  // writes takes longer than the grace. The mount's own bytes that the
  // server's end takes in keep the wait going then (asked of the system
  // only in this state: it costs a system call).
  bool sending = false;
  if (m_leftTick && !m_goneTick && m_connection) {
    const uint64_t sent = m_connection->GetAcknowledgedBytes();
    sending = sent > p.sent;
    if (sending) p.sent = sent;
  }
  if (replied || grew || sending) p.moved = now;
  if ((replied && !m_goneTick) || p.arrived - p.bytes >= kFloorBytes) {
    p.tick = now;
    p.bytes = p.arrived;
  }
}

uint64_t StrellKroSftp::ReplyDeadline(uint64_t since) const {
  const uint64_t limit = m_requestTimeoutMs;
  const uint64_t last = m_progress.tick;
  const uint64_t timeout = limit ? (last > since ? last : since) + limit : 0;
  if (!m_leftTick) return timeout;
  if (!m_goneTick) {
    // The client's input has ended and it still takes replies: they come
    // as before, but a server that sends nothing for the grace (from the
    // input's end on) is given up. A WRITE still waiting can be answered
    // only once its data has reached the server, which a hop that buffers
    // (a proxy, a jump host) passes on at the link's pace however soon it
    // took the bytes: the oldest one waiting gets, on top of the grace, the
    // time its data takes at the slowest link the limit allows (kFloorBytes
    // per RequestTimeout), never more than the limit (or its default
    // without one).
    uint64_t quiet = m_progress.moved > m_leftTick ? m_progress.moved : m_leftTick;
    if (since > quiet) quiet = since;
    const uint64_t step = limit ? limit : kDefaultRequestTimeoutMs;
    const uint64_t data = m_sftpSession ? m_sftpSession->GetOldestDataBytes() : 0;
    const uint64_t onItsWay = data * step / kFloorBytes;
    quiet += kLeavingGraceMs + (onItsWay < step ? onItsWay : step);
    return timeout && timeout < quiet ? timeout : quiet;
  }
  // The client has gone: the server gets the grace from its going, and
  // only progress after that (bytes at the slowest link allowed) gives the
  // request time (or the grace again, without a limit) from then.
  uint64_t deadline = (m_goneTick > since ? m_goneTick : since) + kLeavingGraceMs;
  if (last > m_goneTick) {
    const uint64_t after = last + (limit ? limit : kLeavingGraceMs);
    if (after > deadline) deadline = after;
  }
  return deadline;
}

bool StrellKroSftp::RanOut(uint64_t since, uint32_t logCode, const LogTarget& logTarget) {
  NoteProgress();
  const uint64_t deadline = ReplyDeadline(since);
  if (!deadline || GetTickCount64() < deadline) return false;
  GiveUpConnection(logCode, logTarget);
  return true;
}

void StrellKroSftp::WaitForOp(uint32_t logCode, const LogTarget& logTarget, SshClient::Sftp::Op& op, HANDLE event,
                              bool checkClosing, uint64_t since) {
  // A server that stops answering (its SFTP server hung while its SSH
  // server still answers) must not hold the session: the wait ends when no
  // byte of the server's stream came for the request timeout, or soon
  // after the client has gone.
  if (!since) since = GetTickCount64();
  for (;;) {
    if (IsSignaledT(event)) return;
    DrainClientLogs(logCode, logTarget, nullptr, true);
    if (checkClosing) CheckClosing();
    HandleTriggers();
    if (IsSignaledT(event)) return;
    if (RanOut(since, logCode, logTarget)) {
      // An operation of an earlier remote session is out of the current
      // one's reach: it gets its answer here.
      if (!IsSignaledT(event)) {
        op.SetStatusReply(m_gaveUp.status);
        op.Signal();
      }
      return;
    }
    YieldForEvents(m_logger->GetEvent(), event, checkClosing, ReplyDeadline(since));
  }
}

void StrellKroSftp::WatchOutstanding(uint64_t since) {
  StrellCtlST* ctl = GetController();
  if (const uint64_t deadline = ReplyDeadline(since)) ctl->AddTimer(deadline, TimerType::Hard);
  WatchLeaving();
}

void StrellKroSftp::WatchLeaving() {
  // The client's leaving wakes the fiber once: its events stay set.
  for (HANDLE event : {m_clientGoneEvent, m_clientInputEndedEvent})
    if (event && !IsSignaledT(event)) GetController()->AddWaitObject(event, u"StrellKroSftp::WatchLeaving", __LINE__);
}

void StrellKroSftp::StopConnectionWith(SeqPtr<WCHAR> reason) {
  RefPtr<SshClient::ConnectionStoppedLog> stopped(new SshClient::ConnectionStoppedLog);
  stopped->m_withError = true;
  stopped->m_error.SetException(WStrException(reason));
  m_logger->Log(RefPtr<SshClient::Log>(stopped.Get()));
  if (m_connection) {
    m_connection->Stop();
    m_connection.Reset();
  }
}

void StrellKroSftp::GiveUpConnection(uint32_t logCode, const LogTarget& logTarget) {
  basic_ncstring<WCHAR> text;
  if (m_leftTick) {
    text.assign(ClientGone() ? u"StrellKroSftp: the client has gone while a request waited for the server"
                             : u"StrellKroSftp: the client's input ended while a request waited for the server");
  } else {
    text.assign(u"StrellKroSftp: the server did not answer a request within ");
    text.append(basic_ncstring<WCHAR>::FromNumber((m_requestTimeoutMs + 999) / 1000).AsSeq());
    text.append(u" s");
  }
  m_gaveUp.status = m_sftpSession->Abandon(text.AsSeq());
  m_gaveUp.request = m_serving ? m_requestNumber : 0;
  MarkHandlesLost();
  StopConnectionWith(text.AsSeq());
  DrainClientLogs(logCode, logTarget, nullptr, true);
}

RefPtr<QtSftpStatus> StrellKroSftp::ReplyStatus(const SshClient::Sftp::Op& op) {
  if (const auto* s = dynamic_cast<const SshClient::Sftp::Status*>(&op)) return s->GetStatus();
  return RefPtr<QtSftpStatus>();
}

RefPtr<QtSftpStatus> StrellKroSftp::UnexpectedReplyStatus() {
  return StatusWith(4, u"The server sent a reply of an unexpected kind.");
}

RefPtr<QtSftpStatus> StrellKroSftp::StatusWith(uint32_t code, SeqPtr<WCHAR> text) {
  RefPtr<QtSftpStatus> s(new QtSftpStatus);
  s->m_statusCode = code;
  s->m_errMsgUnsanitized = RefPtr<QtStr>(new QtStr(text));
  s->m_langTagUnsanitized = RefPtr<QtStr>(new QtStr(u"en"));
  return s;
}

RefPtr<QtSftpStatus> StrellKroSftp::SendWithRetryOp(uint32_t logCode, const LogTarget& logTarget,
                                                    const RefPtr<SshClient::Sftp::Op>& op, HANDLE event,
                                                    bool retryAllowed, bool checkClosing) {
  uint32_t budget = retryAllowed ? 1 : 0;
  for (;;) {
    Send(op);
    WaitForOp(logCode, logTarget, op.GetRef(), event, checkClosing);
    RefPtr<QtSftpStatus> status = ReplyStatus(op.GetRef());
    if (!status || status->m_statusCode == 0) return status;
    if (budget == 0 || !IsConnectionLost(status.GetRef())) return status;
    // A new session marks the handles of the old one lost; the operation
    // itself names paths only, so it can go again as it is.
    if (!SftpStart(logCode, logTarget)) {
      // The failed start's reason replaces the earlier refusal's.
      const basic_ncstring<WCHAR> why = StartFailure();
      if (!why.empty() && IsConnectionLost(status.GetRef())) return NotConnectedStatus(why.AsSeq());
      return status;
    }
    --budget;
  }
}

uint32_t StrellKroSftp::LogCodeOf(const QtKroRequest& request) { return KroLogCodeOfRequest(request); }

bool StrellKroSftp::DrainClientLogsFor(const QtKroRequest& request) {
  return DrainClientLogs(LogCodeOf(request), request.m_outLog, nullptr, true);
}

bool StrellKroSftp::SftpStartFor(const QtKroRequest& request) {
  return SftpStart(LogCodeOf(request), request.m_outLog);
}

void StrellKroSftp::LogRequestFailure(const QtKroRequest& request, const RefPtrConst<QtStr>& path, uint32_t kroCode,
                                      const QtSftpStatus* sftpStatus) {
  DrainClientLogsFor(request);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, PathsOf(path), request, kroCode, 4);
  if (sftpStatus) log->AddSftpStatus(*sftpStatus);
  SendLog(request, *log.Get());
}

void StrellKroSftp::FailRequest(const QtKroRequest& request, const RefPtrConst<QtStr>& path,
                                const QtSftpStatus& status) {
  // Refused for a connection that a start then failed to make: the start's
  // reason is the answer.
  RefPtr<QtSftpStatus> instead;
  if (IsConnectionLost(status) && m_startFailed && !m_sftpSession->GetVersionInfo())
    if (const basic_ncstring<WCHAR> why = StartFailure(); !why.empty()) instead = NotConnectedStatus(why.AsSeq());
  const QtSftpStatus& answer = instead ? instead.GetRef() : status;
  const RefPtr<QtKroStatus> kro = ToKroStatus(answer);
  LogRequestFailure(request, path, static_cast<uint32_t>(kro->m_statusCode), &answer);
  SendStatusResponse(request, RefPtrConst<QtKroStatus>(kro));
}

void StrellKroSftp::SucceedRequest(const QtKroRequest& request, const RefPtrConst<QtStr>& path) {
  DrainClientLogsFor(request);
  // The record is built only when the log keeps it (not at the default
  // level): this runs for every close and most status requests.
  if (LogWanted(request, LogCodeOf(request)))
    SendLog(request, *KroLog::ForRequestSuccess(*this, PathsOf(path), request).Get());
  SendStatus(request, 0);
}

bool StrellKroSftp::AnswerStatusRequest(const QtKroRequest& request, const RefPtrConst<QtStr>& path,
                                        const RefPtr<QtSftpStatus>& status) {
  if (status && status->m_statusCode == 0) {
    SucceedRequest(request, path);
    return true;
  }
  FailRequest(request, path, status ? status.GetRef() : UnexpectedReplyStatus().GetRef());
  return false;
}
