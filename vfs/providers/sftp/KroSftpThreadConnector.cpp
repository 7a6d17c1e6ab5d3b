#include "vfs/providers/sftp/KroSftpThreadConnector.h"

#include "base/WException.h"
#include "ssh/client/ConnectionThread.h"

namespace {

// A mount keeps everything in its settings: there is no profile file to
// open, and asking for one is an error the connection thread reports.
class NoProfile : public SshClient::Profile {
 public:
  RefPtr<SshClient::ProfileFile> Open(const RefPtr<QtStr>&) override {
    throw WLitException(u"A remote-SFTP mount has no SSH client profile.");
  }
};

class ThreadConnection : public StrellKroSftp::Connection {
 public:
  ThreadConnection(const RefPtr<SshClient::Settings>& settings, const RefPtr<StrellKroSftp::SshLogger>& logger) {
    SshClient::ConnectionThread::Create(m_thread);
    m_thread->SetSettings(settings);
    m_thread->SetProfile(RefPtr<SshClient::Profile>(new NoProfile));
    m_thread->SetLogger(RefPtr<SshClient::Logger>(logger));
    m_thread->SetArrivalClock(m_arrivals);
    m_thread->SelectInterfaces(SshClient::ConnectionThread::kSftpStarter);
    m_thread->OfferSessionToOwner(true);
    m_thread->Start();
  }
  ~ThreadConnection() override { Stop(); }

  RefPtr<SshClient::Sftp::Session::Starter> GetSftpStarter() override {
    if (!m_thread) return RefPtr<SshClient::Sftp::Session::Starter>();
    return m_thread->GetSftpStarter();
  }
  RefPtr<SshClient::Sftp::Session::Starter> GetSftpStarterOn(StrellCtlST& ctl) override {
    if (!m_thread) return RefPtr<SshClient::Sftp::Session::Starter>();
    m_thread->AdoptSession(ctl);
    return m_thread->GetSftpStarter();
  }
  HANDLE GetReadyEvent() override { return m_thread ? m_thread->GetOfferedOrReadyEvent() : nullptr; }
  // The last use of the thread goes: it is told to stop, and stopped
  // abortively when it does not end soon; nothing here waits for it.
  void Stop() override { m_thread.Reset(); }
  uint64_t GetPartialBytes() const override { return m_arrivals->Partial(); }
  uint64_t GetAcknowledgedBytes() override { return m_arrivals->Acknowledged(); }

 private:
  RefPtr<SshArrivalClock> m_arrivals{new SshArrivalClock};
  SshClient::ThreadHolder m_thread;
};

}  // namespace

RefPtr<StrellKroSftp::Connection> KroSftpThreadConnector::Connect(const RefPtr<SshClient::Settings>& settings,
                                                                  const RefPtr<StrellKroSftp::SshLogger>& logger) {
  return RefPtr<StrellKroSftp::Connection>(new ThreadConnection(settings, logger));
}
