// StrellKroSftp: the SSH client's events as records of the request being
// served (StrellKroSftpClientLog over the provider's logger, stopped flag
// and saved connection parameters).
#include "vfs/providers/sftp/StrellKroSftp.h"

bool StrellKroSftp::DrainClientLogs(uint32_t startCode, const LogTarget& logTarget,
                                    std::vector<RefPtr<SshClient::Log>>* collector, bool failure) {
  return StrellKroSftpClientLog(*this, m_logger, m_clientStopped, m_sessionStartRecord)
      .DrainClientLogs(startCode, logTarget, collector, failure);
}

void StrellKroSftp::LogClientSummary(uint32_t summaryCode, uint32_t startCode, const LogTarget& logTarget,
                                     const std::vector<RefPtr<SshClient::Log>>& events, bool failure) {
  const int64_t version = m_sftpSession && m_sftpSession->GetVersionInfo() ? m_sftpSession->GetVersion() : -1;
  StrellKroSftpClientLog(*this, m_logger, m_clientStopped, m_sessionStartRecord)
      .LogClientSummary(summaryCode, startCode, logTarget, events, failure, version);
}
