// StrellKroSftp: initialisation and the start of an SFTP session (HandleInit,
// SftpStart, the channel-end record, the root check and the connection
// parameters record). A mount that cannot reach its server still starts;
// the next request tries again.
#include "base/PathSyntax.h"
#include "base/WaitForManyObjects.h"
#include "framework/StrellCtlST.h"
#include "fsproto/FsEnumNames.h"
#include "platform/Time.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "ssh/transport/StrellSshPeer.h"
#include "vfs/KroLog.h"
#include "vfs/KroLogPort.h"
#include "vfs/KroLogTexts.h"
#include "vfs/providers/sftp/StrellKroSftp.h"

namespace {

constexpr uint32_t kInitCode = 11000;

}  // namespace

bool StrellKroSftp::HandleInit(const QtKroInit& init) {
  const LogTarget& target = init.m_outLog;
  if (m_rootPath && !m_rootPath->empty()) {
    const ncwstring normal = NormalizeSlashPath(SeqPtr<WCHAR>(u"/"), m_rootPath->AsSeq());
    if (normal.size() == 1 && normal[0] == u'/')
      m_rootPath = RefPtrConst<QtStr>(new QtStr);
    else if (normal.AsSeq() != m_rootPath->AsSeq())
      m_rootPath = RefPtrConst<QtStr>(new QtStr(normal.AsSeq()));
  }
  // Only the host keys and fingerprints of the mount are trusted: no store
  // of this machine or of a profile takes part.
  RefPtr<SshClient::Settings> settings(new SshClient::Settings);
  settings->m_noGlobalSettings = true;
  settings->m_noGlobalProxySettings = true;
  settings->m_noGlobalKeypairs = true;
  settings->m_noGlobalHostKeys = true;
  settings->m_noProfileProxySettings = true;
  settings->m_noProfileKeypairs = true;
  settings->m_noProfileHostKeys = true;
  // The client's version text: the provider's name and the program's version.
  ncwstring version(u"Tarvane StrellKroSftp ");
  for (const char* v = KRO_VERSION_TEXT; *v; ++v) version.push_back(static_cast<WCHAR>(*v));
  settings->m_version = RefPtr<QtStr>(new QtStr(version.AsSeq()));

  // The session's end reaches the mount through the port of its records.
  m_sessionLog = init.m_outLog;
  m_clientGoneEvent = KroSessionDroppedEvent(m_sessionLog.Get());
  m_clientInputEndedEvent = KroSessionInputEndedEvent(m_sessionLog.Get());

  const QtNameValueTree* tree = init.m_root.Get();
  static const QtNameValueTree kEmpty;
  const QtNameValueTree& t = tree ? *tree : kEmpty;
  if (!ReadConnectSettings(t, settings.GetRef(), target) || !ReadSshSettings(t, settings.GetRef(), target) ||
      !ReadSftpSettings(t, target))
    return false;
  m_clientSettings = settings;

  if (m_logInOnInit) {
    try {
      SftpStart(kInitCode, target);
    } catch (KroCloseException&) {
      return false;
    }
  }
  SendLog(target, false, KroLog(*this, kInitCode));
  return true;
}

bool StrellKroSftp::SftpStart(uint32_t startCode, const LogTarget& target) {
  // The request whose wait gave up on the connection fails as it is: it
  // may have reached the server, and a server that stopped answering it
  // would make it wait twice.
  if (GaveUpDuringThisRequest()) return false;
  if (DrainClientLogs(startCode, target, nullptr, true)) LogChannelEnd(startCode, target);
  MarkHandlesLost();
  // The old session goes first (its end closes its channel), then the
  // connection a new one replaces is ended, so that no thread or socket of
  // it stays behind.
  NewSftpSession();
  m_progress = Progress();
  if (m_connection) {
    m_connection->Stop();
    m_connection.Reset();
  }
  m_logger = RefPtr<SshLogger>(new SshLogger);
  m_clientStopped = false;
  m_maxIoSize = 0;
  m_symlinkOrder = 0;
  m_actsOnLinks = 0;
  m_readLinkComposes = false;
  m_channelEndLogged = false;
  m_startEndReason.clear();

  std::vector<RefPtr<SshClient::Log>> collected;
  bool running = false;
  // Runs on every way out: the parameters of a running session, or the
  // summary of a failed start.
  auto exitStep = [&]() {
    if (m_sftpSession->GetState(false) == 4) {
      LogConnectionParams(startCode, target);
      m_startFailed = false;
      m_loginBackoffMs = 0;
      return;
    }
    if (m_logger->LoginRefused()) {
      m_loginBackoffMs = NextLoginBackoff(m_loginBackoffMs);
      m_loginRetryTick = GetTickCount64() + m_loginBackoffMs;
    }
    m_sessionStartRecord.Clear();
    LogClientSummary(m_startFailed ? StrellKroSftpClientLog::kConnectionProgress
                                   : StrellKroSftpClientLog::kConnectionFailure,
                     startCode, target, collected, m_startFailed);
    m_startFailed = true;
  };
  try {
    running = StartSession(startCode, target, collected);
  } catch (...) {
    exitStep();
    throw;
  }
  exitStep();
  return running;
}

basic_ncstring<WCHAR> StrellKroSftp::StartFailure() const {
  if (!m_startFailed || !m_logger) return basic_ncstring<WCHAR>();
  // The most telling account first: what the SSH client saw (its events
  // may reach the logger after the start has given up: asked when used),
  // the mount's own reason for ending the start, the error the connection
  // ended with.
  basic_ncstring<WCHAR> why = m_logger->FailureCause();
  if (why.empty()) why = m_startEndReason;
  if (why.empty()) why = m_logger->StopError();
  return why;
}

bool StrellKroSftp::ClientGone() const { return m_clientGoneEvent && IsSignaledT(m_clientGoneEvent); }

bool StrellKroSftp::ClientLeaving() const {
  return ClientGone() || (m_clientInputEndedEvent && IsSignaledT(m_clientInputEndedEvent));
}

bool StrellKroSftp::StartSession(uint32_t startCode, const LogTarget& target,
                                 std::vector<RefPtr<SshClient::Log>>& collected) {
  // The requests of a client that has gone are answered at once, without a
  // connection that nobody would use.
  static const WCHAR kDropped[] = u"StrellKroSftp: the client has gone";
  // The start at the mount's init serves no request: a client whose input
  // has ended (it may still read) has nothing that waits for it, and the
  // process must not stay for it. A request it sent before its end starts
  // the connection anew for itself.
  const auto gone = [&]() { return ClientGone() || (startCode == kInitCode && ClientLeaving()); };
  if (gone()) return EndStartWith(startCode, target, collected, kDropped);
  if (m_loginBackoffMs != 0) {
    const uint64_t now = GetTickCount64();
    if (now < m_loginRetryTick) {
      basic_ncstring<WCHAR> text(u"StrellKroSftp: the SSH server refused the login; it is tried again in ");
      text.append(basic_ncstring<WCHAR>::FromNumber((m_loginRetryTick - now + 999) / 1000).AsSeq());
      text.append(u" s");
      return EndStartWith(startCode, target, collected, text.AsSeq());
    }
  }
  if (m_connector) m_connection = m_connector->Connect(m_clientSettings, m_logger);
  // Each step of making the connection (the TCP connection, the version
  // exchange, the key exchange, the login, the SFTP start) gets the
  // mount's step time: a server that stops answering within one ends the
  // attempt, and the request that waits on it gets its failure.
  uint64_t sftpStepTick = 0;
  auto deadline = [&]() {
    const uint64_t since = m_logger->GetStepTick();
    return (since > sftpStepTick ? since : sftpStepTick) + m_phaseTimeoutMs;
  };
  RefPtr<SshClient::Sftp::Session::Starter> starter;
  if (m_connection) {
    // Connecting and logging in take a while: the other components go on
    // running, and the client's events are logged as they come.
    if (const HANDLE ready = m_connection->GetReadyEvent()) {
      while (!IsSignaledT(ready)) {
        if (startCode != kInitCode) HandleTriggers();
        CheckClosing();
        if (GetTickCount64() >= deadline()) return EndStalledConnection(startCode, target, collected);
        if (gone()) return EndStartWith(startCode, target, collected, kDropped);
        YieldForEvents(m_logger->GetEvent(), ready, true, deadline());
        DrainClientLogs(startCode, target, &collected, m_startFailed);
      }
    }
    starter = m_connection->GetSftpStarterOn(*GetController());
  }
  if (!starter) {
    DrainClientLogs(startCode, target, &collected, m_startFailed);
    return false;
  }
  m_sftpSession->Start(starter, RefPtr<QtStr>(), 0);
  int32_t state = m_sftpSession->GetState(false);
  while (state < 4) {
    if (startCode != kInitCode) HandleTriggers();
    CheckClosing();
    if (GetTickCount64() >= deadline()) return EndStalledConnection(startCode, target, collected);
    if (gone()) return EndStartWith(startCode, target, collected, kDropped);
    YieldForEvents(m_logger->GetEvent(), m_sftpSession->GetCallbacksEvent(), true, deadline());
    const int32_t now = m_sftpSession->GetState(true);
    // Once logged in, each answer of the server to the SFTP start (the
    // channel, the subsystem) begins a new step.
    if (now != state) sftpStepTick = GetTickCount64();
    state = now;
    if (!DrainClientLogs(startCode, target, &collected, m_startFailed)) return false;
  }

  if (RefPtr<QtSftpVersion> info = m_sftpSession->GetVersionInfo()) {
    // The mount speaks versions 3 to 6; a server that answers another one
    // cannot be served (its replies would be read by the wrong rules). The
    // session is let go for an unstarted one, so that the requests sent to
    // it find no connection.
    const uint32_t version = info->m_version;
    if (version < 3 || version > 6) {
      basic_ncstring<WCHAR> text(u"StrellKroSftp: the server's SFTP version ");
      text.append(basic_ncstring<WCHAR>::FromNumber(version).AsSeq());
      text.append(u" is not supported (versions 3 to 6 are)");
      m_sftpSession->Abandon(text.AsSeq());
      NewSftpSession();
      return EndStartWith(startCode, target, collected, text.AsSeq());
    }
    KroLog log(*this, startCode + 731, SeqPtr<WCHAR>(u"SFTP version negotiated."), 0, 10);
    log.AddParameters();
    log.AddNum(u"sftpVersion", static_cast<uint32_t>(m_sftpSession->GetVersion()), 0);
    if (RefPtr<SshClient::Sftp::Supported2> s2 = m_sftpSession->GetSupported2()) {
      log.AddStr(u"supAttrMask", DescribeAttrFlags(s2->supportedAttributeMask).AsSeq(), 0);
      log.AddStr(u"supAttrBits", KroAttrBitsToText(s2->supportedAttributeBits).AsSeq(), 0);
      log.AddStr(u"supOpenFlags", DescribeOpenFlags(s2->supportedOpenFlags).AsSeq(), 0);
      log.AddStr(u"supAccessMask", DescribeDesiredAccess(s2->supportedAccessMask).AsSeq(), 0);
      log.AddNum(u"maxReadSize", s2->maxReadSize, 0);
      log.AddNum(u"supOpenBlockVec", s2->supportedOpenBlockVector, KroLog::kHexNumber);
      log.AddNum(u"supBlockVec", s2->supportedBlockVector, KroLog::kHexNumber);
    }
    SendLog(target, false, log);
  }
  if (m_sftpSession->GetState(false) > 4) {
    if (DrainClientLogs(startCode, target, &collected, m_startFailed)) LogChannelEnd(startCode, target);
    return false;
  }
  if (m_sftpSession->HasExtension("limits@openssh.com")) AskLimits(startCode, target);
  m_maxIoSize = m_sftpSession->GetIoBlockSize();
  m_emulateText = m_emulateTextMode == 0 || m_sftpSession->GetVersion() < 4;
  m_serverNewline.clear();
  if (m_emulateText) {
    if (!m_emulateTextNewline.empty()) {
      m_serverNewline = m_emulateTextNewline;
    } else {
      const RefPtr<QtStr> version = m_sftpSession->GetServerVersionText();
      const bool windows =
          version && StrellSsh::IsWindowsSftpServer(StrellSsh::IdentifyPeer(version), version->AsSeq());
      m_serverNewline.assign(windows ? "\r\n" : "\n");
    }
  } else {
    const basic_ncstring<WCHAR> newline = m_sftpSession->GetNewline();
    for (uint64_t i = 0; i < newline.size(); ++i) m_serverNewline.push_back(static_cast<char>(newline[i]));
  }
  CheckRootDir(startCode, target);
  return true;
}

bool StrellKroSftp::EndStalledConnection(uint32_t startCode, const LogTarget& target,
                                         std::vector<RefPtr<SshClient::Log>>& collected) {
  static const WCHAR* const kSteps[] = {u"connecting", u"waiting for its version line", u"exchanging keys",
                                        u"logging in"};
  const SshLogger::Step step = m_logger->GetStep();
  basic_ncstring<WCHAR> text(u"StrellKroSftp: the server did not answer within ");
  text.append(basic_ncstring<WCHAR>::FromNumber((m_phaseTimeoutMs + 999) / 1000).AsSeq());
  text.append(u" s while ");
  text.append(SeqPtr<WCHAR>(step >= SshLogger::kLoggedIn ? u"starting the SFTP session" : kSteps[step]));
  return EndStartWith(startCode, target, collected, text.AsSeq());
}

bool StrellKroSftp::EndStartWith(uint32_t startCode, const LogTarget& target,
                                 std::vector<RefPtr<SshClient::Log>>& collected, SeqPtr<WCHAR> reason) {
  // The end, with its reason, is recorded as the client reports the end of
  // a connection; what an abandoned connection still reports after that
  // is dropped with it.
  m_startEndReason.assign(reason);
  StopConnectionWith(reason);
  DrainClientLogs(startCode, target, &collected, m_startFailed);
  return false;
}

bool StrellKroSftp::LogChannelEnd(uint32_t startCode, const LogTarget& target) {
  if (m_channelEndLogged) return false;
  SshClient::Sftp::Session& s = m_sftpSession.GetRef();
  OwnPtr<KroLog> log;
  if (s.HasOpenFailed() || s.HasRequestFailed()) {
    const bool open = s.HasOpenFailed();
    log.Reset(new KroLog(*this, startCode + (open ? 732 : 733),
                         open ? SeqPtr<WCHAR>(u"SFTP channel rejected.") : SeqPtr<WCHAR>(u"SFTP request rejected."),
                         0, 4));
    log->AddException(u"result", s.GetErrorInfo().Describe().AsSeq());
  } else if (s.HasEof() || s.HasClosed()) {
    log.Reset(new KroLog(*this, startCode + 734, SeqPtr<WCHAR>(u"SFTP channel closed."), 0, 3));
    log->AddParameters();
    log->AddHow(s.HasEof() ? SeqPtr<WCHAR>(u"channelEof") : SeqPtr<WCHAR>(u"channelClose"));
  } else {
    return true;
  }
  SendLog(target, false, *log.Get());
  m_channelEndLogged = true;
  return false;
}

void StrellKroSftp::LogConnectionParams(uint32_t startCode, const LogTarget& target) {
  SessionStartRecord& r = m_sessionStartRecord;
  if (!r.m_pending || m_sftpSession->GetState(false) != 4) return;
  std::vector<RefPtr<SshClient::Log>> saved;
  for (const RefPtr<SshClient::Log>* e : {&r.m_version, &r.m_hostKey, &r.m_kexDone})
    if (*e) saved.push_back(*e);
  LogClientSummary(StrellKroSftpClientLog::kConnectionParams, startCode, target, saved, false);
  r.m_pending = false;
}

// --- the root check -------------------------------------------------------------------------

namespace {

// The parent of a slash path and whether it has a last name at all.
bool SplitLast(SeqPtr<WCHAR> path, SeqPtr<WCHAR>& parent) {
  uint64_t end = path.size();
  while (end > 0 && path[end - 1] == u'/') --end;
  uint64_t slash = end;
  while (slash > 0 && path[slash - 1] != u'/') --slash;
  if (slash == end) return false;  // no name left
  parent = SeqPtr<WCHAR>(path.data(), slash > 1 ? slash - 1 : slash);
  return true;
}

}  // namespace

void StrellKroSftp::AskLimits(uint32_t startCode, const LogTarget& target) {
  using SshClient::Sftp::DoneEvent;
  using SshClient::Sftp::Extended;
  RefPtr<DoneEvent<Extended>> op(new DoneEvent<Extended>);
  op->SetRequest(Extended::Limits_OpenSsh());
  SendAndWait(startCode, target, op, true);
  SshClient::Sftp::LimitsReply_OpenSsh limits;
  try {
    if (!op->GetLimitsReply_OpenSsh(limits)) return;  // refused or lost: the sizes stay
  } catch (const DecodeErr&) {
    return;  // a reply too short to read says nothing
  }
  m_sftpSession->ApplyLimits(limits.maxReadLength, limits.maxWriteLength);
}

void StrellKroSftp::CheckRootDir(uint32_t startCode, const LogTarget& target) {
  if (!m_createRoot || !m_rootPath || m_rootPath->empty()) return;
  const RefPtr<QtStr> root(new QtStr(m_rootPath->AsSeq()));
  auto record = [&](uint32_t detail, const WCHAR* text, const RefPtr<QtStr>& path, const QtSftpStatus* status,
                    const WCHAR* resultText, int fileType) {
    DrainClientLogs(startCode, target, nullptr, true);
    KroLog log(*this, startCode + detail, SeqPtr<WCHAR>(text), 0, 8);
    log.AddParameters();
    log.AddPath(path->AsSeq());
    if (fileType >= 0) log.AddFileType(static_cast<uint32_t>(fileType));
    if (status) log.AddSftpStatus(*status);
    if (resultText) log.AddException(u"result", SeqPtr<WCHAR>(resultText));
    SendLog(target, false, log);
  };

  RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::Stat>> stat(new SshClient::Sftp::DoneEvent<SshClient::Sftp::Stat>);
  stat->SetRequest(RefPtr<QtSftpStat>(new QtSftpStat(root, 0)));
  SendAndWait(startCode, target, stat, true);
  if (RefPtr<QtSftpAttrs> attrs = stat->GetAttrs()) {
    const uint32_t type = attrs->m_type;
    record(604, u"File status retrieved for root directory check.", root, nullptr, nullptr, static_cast<int>(type));
    if (type != 2 && type != 5)
      record(603, u"Root directory could not be created.", root, nullptr, u"Root directory already exists as a file.",
             -1);
    m_createRoot = false;
    return;
  }
  RefPtr<QtSftpStatus> status = ReplyStatus(stat.GetRef());
  if (!status) status = UnexpectedReplyStatus();
  record(605, u"File status could not be retrieved for root directory check.", root, status.Get(), nullptr, -1);
  if (IsConnectionLost(status.GetRef())) return;

  uint32_t last = 0;
  auto make = [&](const RefPtr<QtStr>& path) {
    RefPtr<SshClient::Sftp::DoneEvent<SshClient::Sftp::MkDir>> mk(new SshClient::Sftp::DoneEvent<SshClient::Sftp::MkDir>);
    mk->SetRequest(RefPtr<QtSftpMkDir>(new QtSftpMkDir(path, RefPtr<QtSftpAttrs>(new QtSftpAttrs))));
    RefPtr<QtSftpStatus> st = SendWithRetry(startCode, target, mk, false, true);
    if (!st) st = UnexpectedReplyStatus();
    last = st->m_statusCode;
    const bool isRoot = path->AsSeq() == root->AsSeq();
    if (last == 0)
      record(isRoot ? 602 : 613, isRoot ? u"Root directory created." : u"Root's parent directory created.", path,
             nullptr, nullptr, -1);
    else
      record(isRoot ? 603 : 614,
             isRoot ? u"Root directory could not be created." : u"Root's parent directory could not be created.", path,
             st.Get(), nullptr, -1);
    return last;
  };
  std::vector<RefPtr<QtStr>> missing;
  RefPtr<QtStr> p = root;
  for (;;) {
    SeqPtr<WCHAR> parent;
    if (!SplitLast(p->AsSeq(), parent)) {
      missing.clear();
      break;
    }
    const uint32_t code = make(p);
    if (code == 0 || code == 11) break;
    if (code == 4 && m_sftpSession->GetVersion() < 4) break;  // version 3 answers an existing folder so
    if (KroSftpCode::IsMissing(code)) {
      missing.push_back(p);
      p = RefPtr<QtStr>(new QtStr(parent));
      continue;
    }
    missing.clear();
    break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const uint32_t code = make(*it);
    if (KroSftpCode::IsLost(code)) break;
  }
  if (!KroSftpCode::IsLost(last)) m_createRoot = false;
}
