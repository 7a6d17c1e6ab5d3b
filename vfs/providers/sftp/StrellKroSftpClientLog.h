// How the remote-SFTP provider turns its SSH client's events into
// operation-log records: the drain that forwards queued events as records
// of the request being served, the record of each event (code = the start
// code C plus the event's detail number D), the summary records that hold
// several events (connection failure, progress, parameters), and the saved
// connection parameters that decide when the parameters record is written
// again.
//
// Detail numbers: 7xx for the client's progress; where an event can be a
// failure two numbers exist and the second (2xx) applies when the failure
// flag is clear, i.e. only to the first failure of a start.
#pragma once

#include <cstdint>
#include <vector>

#include "base/OwnPtr.h"
#include "base/RefCountable.h"
#include "framework/QtOutPort.h"
#include "fsproto/QtKroLog.h"
#include "ssh/client/logs/SshClientCoreLogs.h"
#include "ssh/client/logs/SshClientHostKeyLogs.h"
#include "vfs/providers/sftp/StrellKroSftpSshLogger.h"

class KroLog;
class StrellKro;

// The connection parameters still to be written: the last server version,
// host key and key exchange seen, and whether one of them changed since
// the parameters record was last written.
struct KroSftpSessionStartRecord {
  bool m_pending = false;
  RefPtr<SshClient::Log> m_version;  // SshClient::VersionReceivedLog
  RefPtr<SshClient::Log> m_hostKey;  // SshClient::HkKeyReceivedLog
  RefPtr<SshClient::Log> m_kexDone;  // SshClient::KexDoneLog
  void Clear();
};

// Works on the provider's own state: its current logger, its stopped flag
// and its saved connection parameters.
class StrellKroSftpClientLog {
 public:
  using LogTarget = RefPtr<QtOutPort<QtKroLog>>;
  using Events = std::vector<RefPtr<SshClient::Log>>;

  // Summary codes.
  static constexpr uint32_t kConnectionFailure = 92200;
  static constexpr uint32_t kConnectionProgress = 92600;
  static constexpr uint32_t kConnectionParams = 93000;

  // Records carry the owner's module name, mount path and root path and
  // are sent by the owner.
  StrellKroSftpClientLog(StrellKro& owner, const RefPtr<StrellKroSftpSshLogger>& logger, bool& clientStopped,
                         KroSftpSessionStartRecord& sessionStart);
  virtual ~StrellKroSftpClientLog();

  // Forwards the queued events as records with start code C to target;
  // events that became records are appended to collector when given.
  // False once the client has stopped (its stop event passed): events
  // after the stop, and everything later drains take, are dropped.
  bool DrainClientLogs(uint32_t startCode, const LogTarget& target, Events* collector, bool failure);

  // The record of one event (into *made), or its detail group added to
  // summary. False for an event that makes no record. Notes a changed
  // server version, host key or key exchange as pending parameters.
  bool CreateKroLog(uint32_t startCode, bool failure, const SshClient::Log& event, KroLog* summary,
                    OwnPtr<KroLog>* made);

  // One record of code summaryCode holding the events; "sftpVersion" when
  // given (non-negative). Nothing is sent when no event made a detail.
  void LogClientSummary(uint32_t summaryCode, uint32_t startCode, const LogTarget& target, const Events& events,
                        bool failure, int64_t sftpVersion);

 protected:
  // Sends a record to the target, internal flag clear.
  virtual void Send(const LogTarget& target, const KroLog& log);

 private:
  void TrackConnectionParams(const SshClient::Log& event);

  StrellKro& m_owner;
  const RefPtr<StrellKroSftpSshLogger>& m_logger;
  bool& m_clientStopped;
  KroSftpSessionStartRecord& m_sessionStart;
};
