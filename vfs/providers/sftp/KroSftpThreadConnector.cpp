#include "vfs/providers/sftp/KroSftpThreadConnector.h"

#include <thread>

#include "base/WException.h"
#include "base/WaitForManyObjects.h"
#include "framework/QtHandle.h"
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
  ThreadConnection(const RefPtr<SshClient::Settings>& settings, const RefPtr<StrellKroSftp::SshLogger>& logger)
      : m_ready(QtHandle::Create(CreateManualResetEventOrThrow())) {
    SshClient::ConnectionThread::Create(m_thread);
    m_thread->SetSettings(settings);
    m_thread->SetProfile(RefPtr<SshClient::Profile>(new NoProfile));
    m_thread->SetLogger(RefPtr<SshClient::Logger>(logger));
    m_thread->SelectInterfaces(SshClient::ConnectionThread::kSftpStarter);
    m_thread->Start();
    // The thread's own wait for its interfaces runs here, off the
    // provider's thread; the provider waits on the event.
    SshClient::ConnectionThread* thread = m_thread.Get();
    const HANDLE ready = m_ready->Get();
    m_waiter = std::thread([this, thread, ready] {
      RefPtr<SshClient::Sftp::Session::Starter> starter;
      try {
        starter = thread->GetSftpStarter();
      } catch (...) {
        // No starter: the connection ended; its events say why.
      }
      m_starter = starter;
      SetEvent(ready);
    });
  }
  ~ThreadConnection() override { Stop(); }

  RefPtr<SshClient::Sftp::Session::Starter> GetSftpStarter() override {
    JoinWaiter();
    return m_starter;
  }
  HANDLE GetReadyEvent() override { return m_ready->Get(); }
  // The last use of the thread goes: it is told to stop, and stopped
  // abortively when it does not end soon.
  void Stop() override {
    JoinWaiter();
    m_thread.Reset();
  }

 private:
  void JoinWaiter() {
    if (m_waiter.joinable()) m_waiter.join();
  }

  SshClient::ThreadHolder m_thread;
  RefPtr<QtHandle> m_ready;
  RefPtr<SshClient::Sftp::Session::Starter> m_starter;
  std::thread m_waiter;
};

}  // namespace

RefPtr<StrellKroSftp::Connection> KroSftpThreadConnector::Connect(const RefPtr<SshClient::Settings>& settings,
                                                                  const RefPtr<StrellKroSftp::SshLogger>& logger) {
  return RefPtr<StrellKroSftp::Connection>(new ThreadConnection(settings, logger));
}
