// The SCP engine's operations against the virtual file system, and its
// waits on the front end's ports.
#include "server/KroScpSession.h"

#include "framework/StrellCtlST.h"
#include "framework/TextSanitizer.h"
#include "fsproto/QtKroAttrs.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroData.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroHandle.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroName.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatus.h"
#include "fsproto/QtKroWrite.h"
#include "server/StrellKroServer.h"

namespace {

using W = SeqPtr<WCHAR>;

// Client text (commands, paths) made safe for a log record.
ncwstring ForLog(W text) {
  ncwstring out;
  SanitizeUntrustedText(out, text, 1000, kSanitizeSingleLine);
  return out;
}

// Takes a freshly made quantum and hands it back as the base-type pointer that a request's content
// expects, so callers can write the new expression in place.
template <class T>
RefPtrConst<QuantumS> Content(T* p) {
  return RefPtrConst<QuantumS>(p);
}

RefPtrConst<QtStr> Str(W text) { return RefPtrConst<QtStr>(new QtStr(text)); }

// Attributes that set what a received file or folder is given: its times,
// its permission bits or both, as a SETSTAT of them would.
RefPtrConst<QtKroAttrs> SetAttrs(const AbstrScpServer::KroSetAttrs& s) {
  // A field is filled only together with its flag. With neither times nor mode given, the
  // attributes go out without either flag and ask for no change of them.
  RefPtr<QtKroAttrs> a(new QtKroAttrs());
  if (s.haveTimes) {
    a->m_validAttrFlags |= AbstrScpServer::kAttrTimes;
    a->m_modifyTime = s.modifyTime;
    a->m_accessTime = s.accessTime;
  }
  if (s.haveMode) {
    a->m_validAttrFlags |= KroAttrFlag::Permissions;
    // The mode goes on unmasked here, so 04755 keeps its high bit, whereas CreateAttrs cuts the
    // same value to 0755.
    a->m_permissions = s.mode;
  }
  return RefPtrConst<QtKroAttrs>(a.Get());
}

// The attributes of an open or a folder's creation: the permission bits a
// new file or folder gets (less the umask), none for kNoMode.
RefPtrConst<QtKroAttrs> CreateAttrs(uint32_t mode) {
  RefPtr<QtKroAttrs> a(new QtKroAttrs());
  if (mode != AbstrScpServer::kNoMode) {
    a->m_validAttrFlags |= KroAttrFlag::Permissions;
    // Only the nine read, write and execute bits survive: 04755 & 0777 is 0755.
    a->m_permissions = mode & 0777;
  }
  return RefPtrConst<QtKroAttrs>(a.Get());
}

}  // namespace

// --- the front end's calls ------------------------------------------------------

bool KroScpSession::Start(const QtSubsysScp& selection) {
  // Twelve bits are kept, so the value fits the 16-bit field and file-type bits are dropped:
  // 0100644 (0x81A4) becomes 0x1A4, which is 0644.
  m_posixPermDir = static_cast<uint16_t>(selection.m_posixPermDir & 0xFFF);
  m_posixPermFile = static_cast<uint16_t>(selection.m_posixPermFile & 0xFFF);
  // A selection without a command is parsed as an empty sequence, so the parser alone decides what
  // becomes of it.
  return ParseCommand(selection.m_command ? selection.m_command->AsSeq() : W());
}

void KroScpSession::ReportInitFailure() {
  SendScpErrorLine("initialization failure: Please see server logs for more info.");
  // Forced, so that code 1 replaces any code set before the failure.
  SetExitCode(1, true);
}

void KroScpSession::SendExitCode() {
  // A null pointer means that no code was ever set. A code of 0 is an object like any other and is
  // sent.
  if (!m_scpExitCode) return;
  m_fe.PutQuantum(m_fe.m_outExitCode, m_scpExitCode);
  SubsysLog log;
  log.m_code = kLogExitCode;
  log.AddParameters().AddNum(u"exitCode", m_scpExitCode->m_exitCode, m_scpExitCode->m_exitCode >= 10000 ? 16 : 0);
  m_fe.SendSubsysLog(log);
}

// --- logging ------------------------------------------------------------------------

void KroScpSession::LogCommandError(uint32_t kind, W command) {
  // Indexed by the engine's kind, 0 to 2, so the order of the texts must follow the engine's
  // numbering.
  static const WCHAR* const kTexts[] = {u"Control characters detected.", u"File parameter missing.",
                                        u"Ambiguous target file."};
  SubsysLog log;
  log.m_code = kLogCommandError;
  log.m_suppressTo = kLogCommandErrorSuppress;
  log.AddParameters().AddStr(u"command", ForLog(command).AsSeq(), 0);
  // A kind outside the table is still logged with its command, only without a result text.
  if (kind < 3) log.AddException(u"result", W(kTexts[kind]));
  m_fe.SendSubsysLog(log);
}

void KroScpSession::LogCommand(W command) {
  SubsysLog log;
  log.m_code = kLogCommand;
  log.AddParameters().AddStr(u"command", ForLog(command).AsSeq(), 0);
  m_fe.SendSubsysLog(log);
}

void KroScpSession::LogPath(W path) {
  SubsysLog log;
  log.m_code = kLogPath;
  log.AddParameters().AddStr(u"path", ForLog(path).AsSeq(), 0);
  m_fe.SendSubsysLog(log);
}

void KroScpSession::LogProtocolError(uint32_t kind) {
  // Indexed by kind, 0 to 5. A new kind needs its text at the matching place and a higher bound in
  // the test below.
  static const WCHAR* const kTexts[] = {u"SCP line being received is too long.", u"Invalid SCP reply received.",
                                        u"Failed to decode file times.",         u"Failed to decode file permissions.",
                                        u"Failed to decode file size.",          u"Invalid file name received."};
  SubsysLog log;
  log.m_code = kLogProtocolError;
  if (kind < 6) log.AddException(u"result", W(kTexts[kind]));
  m_fe.SendSubsysLog(log);
}

// Shares its event codes with InternalError but only logs: the exit code stays as it is and the
// run goes on.
void KroScpSession::LogResult(const WinApiError& e) {
  SubsysLog log;
  log.m_code = kLogInternalError;
  log.m_suppressTo = kLogInternalErrorSuppress;
  log.AddSystemError(u"result", e);
  m_fe.SendSubsysLog(log);
}

void KroScpSession::LogIncompleteFile(W path, uint64_t received, uint64_t size) {
  SubsysLog log;
  log.m_code = kLogIncompleteFile;
  log.AddParameters().AddStr(u"path", ForLog(path).AsSeq(), 0);
  log.AddNum(u"bytesReceived", received, 0);
  log.AddNum(u"size", size, 0);
  log.AddException(u"result", W(u"The client's input ended before the whole file had arrived."));
  m_fe.SendSubsysLog(log);
}

void KroScpSession::InternalError(W text) {
  SubsysLog log;
  log.m_code = kLogInternalError;
  log.m_suppressTo = kLogInternalErrorSuppress;
  log.AddException(u"result", text);
  m_fe.SendSubsysLog(log);
  // Set before the throw, because the final phase sends whatever code is stored by then.
  SetExitCode(1, true);
  // The throw is what lets callers test a pointer, call this function and use the pointer on the
  // next line. If it ever returned, those lines would go on with null.
  throw StrellKroServer::GotoFinish();
}

// --- client bytes and the exit code ----------------------------------------------------

RefPtr<QtBytes> KroScpSession::ReadInput() {
  // The wait returns either with bytes on the port or at the end of the input. In the second case
  // Take finds nothing, and the null result tells the engine that the input is over.
  WaitScpEvent(WaitMode::Input);
  RefPtr<Quantum> q = m_fe.Take(m_fe.m_inStdInBytes);
  return RefPtr<QtBytes>(q.DynCast<QtBytes>());
}

void KroScpSession::WriteOutput(const RefPtr<QtBytes>& bytes) {
  // Without a link nobody would take the bytes, so the run ends here instead of queuing output.
  if (!m_fe.GetController()->IsLinked(&m_fe.m_outStdOutBytes)) throw StrellKroServer::GotoFinish();
  m_fe.PutQuantum(m_fe.m_outStdOutBytes, bytes);
}

void KroScpSession::SetExitCode(uint32_t code, bool force) {
  // The first code wins unless the caller forces: 1 followed by an unforced 0 stays 1, while a
  // forced 0 would replace it.
  if (!force && m_scpExitCode) return;
  m_scpExitCode = new QtExitCode(code);
}

// --- waiting --------------------------------------------------------------------------

void KroScpSession::WaitScpEvent(WaitMode mode) {
  // Response mode returns only with a response on the port, Input mode only with bytes queued or
  // the input over. A dropped session or a lost pipe leaves by exception, so callers need no test
  // for either.
  StrellCtlST* ctl = m_fe.GetController();
  StrellKroServer& f = m_fe;
  for (;;) {
    // 1. What may wake the session.
    InPort* list[16];
    // The list is built anew in each round, since the flags that choose its ports change below.
    // Input mode fills at most 2 + 1 + 1 + 7 = 11 of the 16 slots, Response mode 10; count again
    // when adding a port.
    uint64_t n = 0;
    // In Response mode the client's bytes are not listed: they wait on their port for the next
    // ReadInput and do not wake a session that cannot use them yet.
    if (mode == WaitMode::Input && !m_clientInputFinished) {
      list[n++] = &f.m_inStdInBytes;
      list[n++] = &f.m_inStdInStdEof;
    }
    if (!m_inputClosed) list[n++] = &f.m_inStdInEof;
    if (!m_deadline) list[n++] = &f.m_inCtrlEof;
    if (mode == WaitMode::Response) list[n++] = &f.m_inResponse;
    for (InPort* p : {static_cast<InPort*>(&f.m_inKroLog), static_cast<InPort*>(&f.m_inKroUpload),
                      static_cast<InPort*>(&f.m_inRootError), static_cast<InPort*>(&f.m_inStdErrError),
                      static_cast<InPort*>(&f.m_inCtrlError), static_cast<InPort*>(&f.m_inStdInError),
                      static_cast<InPort*>(&f.m_inStdOutError)})
      list[n++] = p;

    // 2. Nothing there: check the pipes and the root, then wait. The
    // output-error port stays linked when the input or the control pipe
    // ends (its multiplexer must not end before the last bytes are out);
    // its errors are no longer reported then.
    while (!ctl->HasInput(list, n)) {
      // The run cannot do without these two: losing either ends it at once, with no grace period
      // as for the control pipe below.
      if (!ctl->IsLinked(&f.m_inStdErrError) || !ctl->IsLinked(&f.m_inRootError)) throw StrellKroServer::GotoFinish();
      // The same change of state as in step 6, reached here when the pipe's error port has lost
      // its link and not by an end of stream.
      if (!m_inputClosed && !ctl->IsLinked(&f.m_inStdInError)) {
        m_reportStdOut = false;
        m_inputClosed = true;
      }
      if (!m_deadline && !ctl->IsLinked(&f.m_inCtrlError)) {
        m_reportStdOut = false;
        // The deadline doubles as the mark of a dropped session. Every call of DropSession is
        // guarded by a zero deadline, so a non-zero one is neither replaced nor extended.
        m_deadline = f.DropSession();
      }
      // Once the input is over, no more client bytes can show whether the client is still there,
      // so the front end is asked before the session waits on for a response.
      if (!m_deadline && mode == WaitMode::Response && (m_clientInputFinished || m_inputClosed) && f.ClientLeft()) {
        m_reportStdOut = false;
        m_deadline = f.DropSession();
      }
      if (m_deadline) {
        // Without the timer a wait on silent ports could last past the deadline. A response may
        // still arrive until then, but a wait for input ends at once.
        ctl->AddTimer(m_deadline, TimerType::Hard);
        if (f.Now() >= m_deadline || mode == WaitMode::Input) throw StrellKroServer::GotoFinish();
      }
      // Comes after the deadline test, so that a dropped session ends by exception and only a
      // plain end of input returns without bytes.
      if (mode == WaitMode::Input && (m_clientInputFinished || m_inputClosed)) return;
      // Records handed on may have let other components run, which may
      // have changed what the tests above found: they are made again.
      if (f.ReleaseOrTimeHeldRecords()) continue;
      ctl->AddExitChild();
      // The wait can also end with nothing on the listed ports, as when the timer runs out, so the
      // loop makes all its tests again.
      ctl->WaitInPort(list, n);
    }

    // 3. Pipe errors. A failed standard output means the client has gone:
    // the run ends as one whose server dropped it (step 7).
    f.ReportPipeError(f.m_inCtrlError, u"Ctrl");
    f.ReportPipeError(f.m_inStdInError, u"StdIn");
    // Noted before the port is emptied below, after which the failure could no longer be seen.
    // Even when errors are not reported the port has to be emptied: it is on every list, and a
    // record left there would keep the loop spinning without ever waiting.
    const bool outputFailed = ctl->HasInput(&f.m_inStdOutError);
    if (m_reportStdOut)
      f.ReportPipeError(f.m_inStdOutError, u"StdOut");
    else
      while (f.Take(f.m_inStdOutError)) {
      }
    if (outputFailed && !m_deadline) {
      m_reportStdOut = false;
      m_deadline = f.DropSession();
    }
    // 4. The standard-error pipe.
    if (RefPtr<Quantum> e = f.Take(f.m_inStdErrError))
      throw StrellComponent::RelayedExit{RefPtr<QtError>(e.DynCast<QtError>())};
    // Tested after the Take, so that an error record still queued is passed on in preference to a
    // bare end of the run.
    if (!ctl->IsLinked(&f.m_inStdErrError)) throw StrellKroServer::GotoFinish();
    // 5. Logs, uploads and root errors.
    f.RelayKroLogsAndUploads();
    f.RelayRootErrors();
    // 6. The standard-input stream ended.
    if (!m_inputClosed && (ctl->HasInput(&f.m_inStdInEof) || !ctl->IsLinked(&f.m_inStdInEof))) {
      // This is the end of the whole stream, while m_clientInputFinished marks the client's end of
      // data. Neither discards bytes already queued: step 9 still hands those out first.
      ctl->UnlinkAndClear(&f.m_inStdInEof);
      m_reportStdOut = false;
      m_inputClosed = true;
    }
    // 7. The control stream ended: the run may go on for a grace period.
    if (!m_deadline && (ctl->HasInput(&f.m_inCtrlEof) || !ctl->IsLinked(&f.m_inCtrlEof))) {
      ctl->UnlinkAndClear(&f.m_inCtrlEof);
      m_reportStdOut = false;
      m_deadline = f.DropSession();
    }
    // Once the control stream has ended the server has dropped the session:
    // the request being worked on may still be answered, but nothing more
    // of the client's is taken.
    if (m_deadline && (f.Now() >= m_deadline || mode == WaitMode::Input)) throw StrellKroServer::GotoFinish();

    if (mode == WaitMode::Response) {
      // The response stays on its port for WaitForResponse to take. Any other wake-up, such as a
      // log record, starts a new round.
      if (ctl->HasInput(&f.m_inResponse)) return;
      continue;
    }
    // 9. Client bytes come before an end of data that arrived after them.
    if (m_clientInputFinished || ctl->HasInput(&f.m_inStdInBytes)) return;
    if (ctl->HasInput(&f.m_inStdInStdEof)) {
      // Reached only with no bytes queued, so clearing both ports loses nothing. With blocks A and
      // B and then the end queued, two calls of ReadInput return A and B, and the third comes here
      // and returns null.
      m_clientInputFinished = true;
      InPort* ended[] = {&f.m_inStdInBytes, &f.m_inStdInStdEof};
      ctl->UnlinkAndClear(ended, 2);
      return;
    }
    if (m_inputClosed) return;
  }
}

// --- requests ---------------------------------------------------------------------------

void KroScpSession::SendRequest(uint32_t id, KroRequestType type, RefPtrConst<QuantumS> content, bool internal) {
  RefPtr<QtKroRequest> request(new QtKroRequest());
  request->m_id = id;
  request->m_type = type;
  request->m_content = content;
  // Each request carries the ports for its answer and its logs. Answers to all requests meet on
  // one port, where only the id tells them apart.
  request->m_outResponse = m_fe.m_responseReplyPort;
  request->m_outLog = m_fe.m_logReplyPort;
  request->m_internal = internal;
  // The port carries vectors of requests, so even a single one is wrapped.
  RefPtr<QtVect<QtKroRequest>> batch(new QtVect<QtKroRequest>());
  batch->Add(RefPtrConst<QtKroRequest>(request.Get()));
  m_fe.PutQuantum(m_fe.m_outRequests, batch);
}

// With reads 5 and 6 in flight and 6 answered first, a call for 5 stores 6 and waits on. The later
// call for 6 finds it held and returns without waiting.
RefPtr<QtKroResponse> KroScpSession::WaitForResponse(uint32_t id) {
  for (;;) {
    // Looked up before any wait: an earlier call may already have taken this response off the
    // port, and waiting for it again would never succeed.
    auto held = m_heldResponses.find(id);
    if (held != m_heldResponses.end()) {
      RefPtr<QtKroResponse> r = held->second;
      // Must be removed, since id 0 is used again and again: the next request with id 0 would
      // otherwise get this old answer.
      m_heldResponses.erase(held);
      return r;
    }
    WaitScpEvent(WaitMode::Response);
    while (RefPtr<Quantum> q = m_fe.Take(m_fe.m_inResponse)) {
      RefPtr<QtKroResponse> r(q.DynCast<QtKroResponse>());
      if (r) m_heldResponses[r->m_id] = r;
    }
  }
}

RefPtr<QtKroResponse> KroScpSession::SendRequestAndWait(KroRequestType type, RefPtrConst<QuantumS> content,
                                                         bool internal, bool keepReads) {
  // Data in flight is collected first: a request of another kind never
  // overtakes the reads and writes of the open file. A close in flight
  // does not hold the request back: the root passes requests on in the
  // order they leave, so the close is still done first, and its answer is
  // collected together with this one's (the next file's open costs one
  // wait instead of two).
  if (!keepReads) DropReads(false);
  // The result is dropped and the kept failure cleared with it, so an engine that needs to know
  // whether its writes succeeded calls FinishWrites before any other request.
  if (!m_writesInFlight.empty()) FinishWrites(false);
  const uint32_t close = m_closeInFlight;
  // Cleared before the wait, so that no later call waits for an answer that has already been used
  // up.
  m_closeInFlight = 0;
  // Id 0 is enough because only one such request is outstanding at a time, and NextDataId never
  // gives out 0.
  SendRequest(0, type, content, internal);
  // The close's result is ignored, but its answer must be a status; anything else ends the run as
  // an internal error.
  if (close) ResponseToResult(WaitForResponse(close), false);
  return WaitForResponse(0);
}

uint32_t KroScpSession::NextDataId() {
  // After 0xFFFFFFFF the counter wraps to 0 and is moved on to 1. Zero is taken twice over: it is
  // the id of requests that are waited for alone, and in m_closeInFlight it means no close.
  if (++m_lastDataId == 0) m_lastDataId = 1;
  return m_lastDataId;
}

AbstrScpServer::KroResult KroScpSession::ResponseToResult(const RefPtr<QtKroResponse>& response, bool check) {
  if (!response) InternalError(u"No KRO response received.");
  const QtKroStatus* status = dynamic_cast<const QtKroStatus*>(response->m_content.Get());
  if (response->m_type != KroResponseType::Status || !status) InternalError(u"Unexpected KRO response received.");
  KroResult r;
  r.status = static_cast<uint32_t>(static_cast<KroStatusCode>(status->m_statusCode));
  // Callers that pass check were due a handle, attributes, names or data. A status of success
  // brings none of these, so they could not go on with it.
  if (check && r.status == 0) InternalError(u"Unexpected KRO status code received.");
  r.message = status->m_errorMessage;
  return r;
}

void KroScpSession::NeedHandle(W textWhenMissing) {
  if (!m_scpHandle) InternalError(textWhenMissing);
}

void KroScpSession::NeedNoHandle() {
  // There is room for one handle only; opening over it would lose the old one without a close.
  if (m_scpHandle) InternalError(u"Last file/directory is not closed properly");
}

AbstrScpServer::KroStatResult KroScpSession::StatResult(const RefPtr<QtKroResponse>& response) {
  KroStatResult r;
  if (response && response->m_type == KroResponseType::Attrs) {
    const QtKroAttrs* a = dynamic_cast<const QtKroAttrs*>(response->m_content.Get());
    if (!a) InternalError(u"Unexpected KRO response received.");
    r.validAttrFlags = a->m_validAttrFlags;
    r.type = static_cast<uint8_t>(static_cast<uint32_t>(static_cast<KroType>(a->m_type)));
    r.size = a->m_size;
    r.permissions = a->m_permissions;
    r.accessTime = a->m_accessTime;
    r.modifyTime = a->m_modifyTime;
    return r;
  }
  // Only the base part is assigned, so the attribute fields keep their defaults and mean nothing
  // when the status is a failure.
  static_cast<KroResult&>(r) = ResponseToResult(response, true);
  return r;
}

AbstrScpServer::KroStatResult KroScpSession::Stat(W path, uint32_t flags, bool internal) {
  return StatResult(SendRequestAndWait(KroRequestType::Stat, Content(new QtKroStat(Str(path), flags, true)), internal));
}

AbstrScpServer::KroStatResult KroScpSession::FStat(uint32_t flags, bool internal) {
  NeedHandle(u"Invalid current file handle");
  // Reads in flight stay so: the status changes nothing they bring.
  return StatResult(
      SendRequestAndWait(KroRequestType::FStat, Content(new QtKroFStat(m_scpHandle, flags)), internal, true));
}

AbstrScpServer::KroResult KroScpSession::SetStat(W path, const KroSetAttrs& attrs, bool internal) {
  // Here a status is the regular answer and 0 its success, hence no check. The other operations
  // that bring nothing back, such as MkDir and Write, do the same.
  return ResponseToResult(
      SendRequestAndWait(KroRequestType::SetStat,
                         Content(new QtKroSetStat(Str(path), SetAttrs(attrs), KroReqPathType::Any)), internal),
      false);
}

AbstrScpServer::KroResult KroScpSession::FSetStat(const KroSetAttrs& attrs, bool internal) {
  NeedHandle(u"Invalid current file handle");
  return ResponseToResult(
      SendRequestAndWait(KroRequestType::FSetStat, Content(new QtKroFSetStat(m_scpHandle, SetAttrs(attrs))), internal),
      false);
}

AbstrScpServer::KroResult KroScpSession::FSetSize(uint64_t size, bool internal) {
  NeedHandle(u"Invalid current file handle");
  // Reports success without a request. This way out also leaves writes in flight uncollected,
  // while the request below waits for them first.
  if (m_scpHandleNewFile) return KroResult();
  RefPtr<QtKroAttrs> a(new QtKroAttrs());
  // Size is the only flag, so the file's times and permissions are left alone.
  a->m_validAttrFlags = kAttrSize;
  a->m_size = size;
  return ResponseToResult(
      SendRequestAndWait(KroRequestType::FSetStat,
                         Content(new QtKroFSetStat(m_scpHandle, RefPtrConst<QtKroAttrs>(a.Get()))), internal),
      false);
}

AbstrScpServer::KroResult KroScpSession::Open(W path, uint32_t desiredAccess, uint32_t flags, uint32_t createMode,
                                              bool internal) {
  // A close still unanswered does not count as an open handle, because Close clears m_scpHandle as
  // soon as its request has left.
  NeedNoHandle();
  RefPtr<QtKroResponse> response = SendRequestAndWait(
      KroRequestType::Open, Content(new QtKroOpen(Str(path), desiredAccess, flags, CreateAttrs(createMode))),
      internal);
  if (response && response->m_type == KroResponseType::Handle) {
    const QtKroHandle* h = dynamic_cast<const QtKroHandle*>(response->m_content.Get());
    // An empty handle is refused as well, since a null m_scpHandle means that nothing is open.
    if (!h || !h->m_handle) InternalError(u"Unexpected KRO response received.");
    m_scpHandle = h->m_handle;
    m_scpHandleNewFile = h->m_createdNewFile;
    return KroResult();
  }
  return ResponseToResult(response, true);
}

AbstrScpServer::KroResult KroScpSession::OpenDir(W path, bool internal) {
  NeedNoHandle();
  RefPtr<QtKroResponse> response =
      SendRequestAndWait(KroRequestType::OpenDir, Content(new QtKroOpenDir(Str(path))), internal);
  if (response && response->m_type == KroResponseType::Handle) {
    const QtKroHandle* h = dynamic_cast<const QtKroHandle*>(response->m_content.Get());
    if (!h || !h->m_handle) InternalError(u"Unexpected KRO response received.");
    m_scpHandle = h->m_handle;
    return KroResult();
  }
  return ResponseToResult(response, true);
}

AbstrScpServer::KroResult KroScpSession::Close(bool internal) {
  NeedHandle(u"Invalid current file/directory handle");
  // The engine never looks at a close's result, so the session does not
  // wait for it here: the answer is collected before the next request
  // leaves (or before the run ends), and the client's next record is
  // already on its way meanwhile.
  DrainData();
  // Takes an id of its own and not 0, because the next request leaves with id 0 while this one may
  // still be unanswered.
  const uint32_t id = NextDataId();
  SendRequest(id, KroRequestType::Close, Content(new QtKroClose(m_scpHandle)), internal);
  // Cleared at once, so that the next Open or OpenDir passes NeedNoHandle without waiting for the
  // answer.
  m_scpHandle.Reset();
  m_closeInFlight = id;
  return KroResult();
}

void KroScpSession::Run() {
  // Only a normal return reaches the draining below. A run ended by GotoFinish or another
  // exception skips it and waits for nothing more.
  AbstrScpServer::Run();
  DrainData();
}

AbstrScpServer::KroResult KroScpSession::MkDir(W path, uint32_t mode, bool internal) {
  return ResponseToResult(
      SendRequestAndWait(KroRequestType::MkDir, Content(new QtKroMkDir(Str(path), CreateAttrs(mode))), internal),
      false);
}

AbstrScpServer::KroReadDirResult KroScpSession::ReadDir(bool internal) {
  NeedHandle(u"Invalid current directory handle");
  RefPtr<QtKroResponse> response =
      SendRequestAndWait(KroRequestType::ReadDir, Content(new QtKroReadDir(m_scpHandle)), internal);
  KroReadDirResult r;
  if (response && response->m_type == KroResponseType::Names) {
    const QtKroNames* names = dynamic_cast<const QtKroNames*>(response->m_content.Get());
    if (!names) InternalError(u"Unexpected KRO response received.");
    if (names->m_names)
      for (uint64_t i = 0; i < names->m_names->Size(); ++i)
        if (const QtKroName* n = names->m_names->At(i)) {
          // The four lists grow together, so one index describes the same entry in all of them. A
          // null entry is skipped in all four: of three entries with the second null, each list
          // gets two.
          r.names.push_back(n->m_fileName);
          const QtKroAttrs* a = n->m_attrs.Get();
          r.types.push_back(a ? static_cast<uint8_t>(static_cast<uint32_t>(static_cast<KroType>(a->m_type))) : 0);
          // A size counts only when its flag is set, so an unknown size becomes kNoSize and is not
          // mistaken for an empty file. Modes follow the same rule with kNoMode.
          r.sizes.push_back(a && (a->m_validAttrFlags & kAttrSize) ? static_cast<uint64_t>(a->m_size) : kNoSize);
          r.modes.push_back(a && (a->m_validAttrFlags & kAttrPermissions) ? static_cast<uint32_t>(a->m_permissions)
                                                                          : kNoMode);
        }
    // The end of the listing is told by this mark alone; a batch without names does not mean that
    // the directory is finished.
    r.endOfList = names->m_endOfList;
    return r;
  }
  static_cast<KroResult&>(r) = ResponseToResult(response, true);
  return r;
}

AbstrScpServer::KroReadResult KroScpSession::ReadResult(const RefPtr<QtKroResponse>& response) {
  KroReadResult r;
  if (response && response->m_type == KroResponseType::Data) {
    const QtKroData* data = dynamic_cast<const QtKroData*>(response->m_content.Get());
    if (!data) InternalError(u"Unexpected KRO response received.");
    r.data = data->m_data;
    // Data and end mark come in one response, so a block with bytes in it can also be the last.
    r.endOfFile = data->m_endOfFile;
    return r;
  }
  static_cast<KroResult&>(r) = ResponseToResult(response, true);
  return r;
}

AbstrScpServer::KroReadResult KroScpSession::Read(uint64_t offset, uint32_t length, bool internal) {
  NeedHandle(u"Invalid current file handle");
  return ReadResult(
      SendRequestAndWait(KroRequestType::Read, Content(new QtKroRead(m_scpHandle, offset, length)), internal));
}

// Returns as soon as the request has left. Unlike StartWrite it does not look at the window, so
// the caller has to limit how many reads are in flight.
void KroScpSession::StartRead(uint64_t offset, uint32_t length, bool internal) {
  NeedHandle(u"Invalid current file handle");
  const uint32_t id = NextDataId();
  SendRequest(id, KroRequestType::Read, Content(new QtKroRead(m_scpHandle, offset, length)), internal);
  m_readsInFlight.push_back(id);
}

// Gives the results in the order of the StartRead calls, whatever order the answers arrive in, so
// the engine can send the blocks on as they come.
AbstrScpServer::KroReadResult KroScpSession::FinishRead(bool) {
  // Taking the front of an empty queue would be undefined behaviour, so a call without a started
  // read ends the run.
  if (m_readsInFlight.empty()) InternalError(u"No read in flight");
  const uint32_t id = m_readsInFlight.front();
  m_readsInFlight.pop_front();
  return ReadResult(WaitForResponse(id));
}

void KroScpSession::DropReads(bool) {
  while (!m_readsInFlight.empty()) {
    const uint32_t id = m_readsInFlight.front();
    m_readsInFlight.pop_front();
    // The answer is waited for and thrown away, failures included. Merely forgetting the id would
    // leave its response in m_heldResponses for the rest of the session.
    WaitForResponse(id);
  }
}

// Needs at least one write in flight. Both callers test for that, StartWrite through the window's
// size.
void KroScpSession::CollectWrite() {
  const uint32_t id = m_writesInFlight.front();
  m_writesInFlight.pop_front();
  const KroResult r = ResponseToResult(WaitForResponse(id), false);
  // Later failures often follow from the first, so only the first is kept.
  if (!r.Ok() && !m_writeFailed) {
    m_writeFailed = true;
    m_writeFailure = r;
  }
}

AbstrScpServer::KroResult KroScpSession::StartWrite(uint64_t offset, const RefPtr<QtBytes>& data, bool internal) {
  NeedHandle(u"Invalid current file handle");
  // Makes room by collecting the oldest write before the new one leaves, so no more than kWindow
  // writes are ever unanswered.
  if (m_writesInFlight.size() >= kWindow) CollectWrite();
  // The failure belongs to an earlier write, and this block is not sent. Each further call returns
  // the same failure until FinishWrites clears it.
  if (m_writeFailed) return m_writeFailure;
  const uint32_t id = NextDataId();
  SendRequest(id, KroRequestType::Write, Content(new QtKroWrite(m_scpHandle, offset, RefPtrConst<QtBytes>(data.Get()))),
              internal);
  m_writesInFlight.push_back(id);
  // Success means only that the write is on its way; its own outcome shows in a later StartWrite
  // or in FinishWrites.
  return KroResult();
}

AbstrScpServer::KroResult KroScpSession::FinishWrites(bool) {
  while (!m_writesInFlight.empty()) CollectWrite();
  // Copied before the reset below. With writes 7, 8 and 9 of which 8 and 9 fail, the result is
  // that of 8.
  const KroResult r = m_writeFailed ? m_writeFailure : KroResult();
  // Only this function clears the failure, and DrainData calls it only while a write is in flight.
  // The engine therefore has to end each file's writes with it, or a kept failure could be
  // returned by the next file's StartWrite.
  m_writeFailed = false;
  m_writeFailure = KroResult();
  return r;
}

void KroScpSession::DrainData() {
  DropReads(false);
  // Serves to collect the answers: the result is not passed on, so failures of writes must have
  // been asked for earlier.
  if (!m_writesInFlight.empty()) FinishWrites(false);
  if (m_closeInFlight) {
    const uint32_t id = m_closeInFlight;
    m_closeInFlight = 0;
    ResponseToResult(WaitForResponse(id), false);
  }
}

AbstrScpServer::KroResult KroScpSession::Write(uint64_t offset, const RefPtr<QtBytes>& data, bool internal) {
  NeedHandle(u"Invalid current file handle");
  // Goes the waiting way, so reads and writes still in flight are collected before this block
  // leaves, and the result is that of this very write.
  return ResponseToResult(
      SendRequestAndWait(KroRequestType::Write,
                         Content(new QtKroWrite(m_scpHandle, offset, RefPtrConst<QtBytes>(data.Get()))), internal),
      false);
}
