// StrellKroSftp: what the provider does until the files of the directory,
// namespace, text-mode, check-file, extension and client-event handlers are
// in. Each request type here is answered as unsupported (a record and
// status 8), never with a made-up success; the client's events are taken
// off the queue, and a stopped connection is noticed, but no record is
// written for them yet. Each definition leaves this file when its own file
// arrives.
#include "vfs/KroLog.h"
#include "vfs/providers/sftp/StrellKroSftp.h"

#define KRO_SFTP_UNSUPPORTED(Name) \
  void StrellKroSftp::Name(const RefPtrConst<QtKroRequest>& request) { AnswerUnsupported(request.GetRef()); }

KRO_SFTP_UNSUPPORTED(HandleStat)
KRO_SFTP_UNSUPPORTED(HandleSetStat)
KRO_SFTP_UNSUPPORTED(HandleOpenDir)
KRO_SFTP_UNSUPPORTED(HandleReadDir)
KRO_SFTP_UNSUPPORTED(HandleRemove)
KRO_SFTP_UNSUPPORTED(HandleMkDir)
KRO_SFTP_UNSUPPORTED(HandleRmDir)
KRO_SFTP_UNSUPPORTED(HandleRealPath)
KRO_SFTP_UNSUPPORTED(HandleRename)
KRO_SFTP_UNSUPPORTED(HandleReadLink)
KRO_SFTP_UNSUPPORTED(HandleLink)
KRO_SFTP_UNSUPPORTED(HandleBlock)
KRO_SFTP_UNSUPPORTED(HandleUnblock)
KRO_SFTP_UNSUPPORTED(HandleTextSeek)
KRO_SFTP_UNSUPPORTED(HandleCheckFile)
KRO_SFTP_UNSUPPORTED(HandleSpaceAvail)
KRO_SFTP_UNSUPPORTED(HandleFileCopy)
KRO_SFTP_UNSUPPORTED(HandleDataCopy)
KRO_SFTP_UNSUPPORTED(HandleNativePath)
KRO_SFTP_UNSUPPORTED(HandleFSync)
KRO_SFTP_UNSUPPORTED(HandleStatvfs)

#undef KRO_SFTP_UNSUPPORTED

void StrellKroSftp::HandleRead_TextConvert(const QtKroRequest& request, FileHandle&) { AnswerUnsupported(request); }
void StrellKroSftp::HandleWrite_TextConvert(const QtKroRequest& request, FileHandle&) { AnswerUnsupported(request); }

void StrellKroSftp::LogClientSummary(uint32_t summaryCode, uint32_t, const LogTarget& target,
                                     const std::vector<RefPtr<SshClient::Log>>& events, bool) {
  KroLog log(*this, summaryCode, 4 + 4 * events.size());
  if (m_sftpSession && m_sftpSession->GetVersionInfo()) {
    log.AddParameters();
    log.AddNum(u"sftpVersion", static_cast<uint32_t>(m_sftpSession->GetVersion()), 0);
  }
  log.AddGroup(u"details", 8);
  for (const RefPtr<SshClient::Log>& event : events) {
    log.AddGroup(u"detail", 8);
    log.AddUtc(u"time", event->m_time, 0);
    log.AddStr(u"desc", event->Describe().AsSeq(), 0);
    log.EndGroup();
  }
  log.EndGroup();
  SendLog(target, false, log);
}

bool StrellKroSftp::DrainClientLogs(uint32_t, const LogTarget&, std::vector<RefPtr<SshClient::Log>>* collector,
                                    bool) {
  std::vector<RefPtr<SshClient::Log>> taken;
  uint64_t dropped = 0;
  m_logger->TakeLogs(taken, dropped);
  if (m_clientStopped) return false;
  for (const RefPtr<SshClient::Log>& event : taken) {
    if (collector) collector->push_back(event);
    if (event->m_type == 1) {  // the connection stopped
      m_clientStopped = true;
      return false;
    }
  }
  return true;
}
