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
      : m_ready(QtHandle::Create(CreateManualResetEventOrThrow())),
        m_cancel(QtHandle::Create(CreateManualResetEventOrThrow())) {
    SshClient::ConnectionThread::Create(m_thread);
    m_thread->SetSettings(settings);
    m_thread->SetProfile(RefPtr<SshClient::Profile>(new NoProfile));
    m_thread->SetLogger(RefPtr<SshClient::Logger>(logger));
    m_thread->SelectInterfaces(SshClient::ConnectionThread::kSftpStarter);
    // The client session runs on the provider's controller once connected:
    // each request then reaches the server without waking another thread,
    // and each reply comes back the same way.
    m_thread->OfferSessionToOwner(true);
    m_thread->Start();
    // The thread's own wait for its offer or its interfaces runs here, off
    // the provider's thread; the provider waits on the event.
    SshClient::ConnectionThread* thread = m_thread.Get();
    const HANDLE ready = m_ready->Get();
    const HANDLE cancel = m_cancel->Get();
    m_waiter = std::thread([thread, ready, cancel] {
      try {
        thread->WaitOfferedOrReady(cancel);
      } catch (...) {
        // The provider asks again below; a connection that ended gives no
        // starter, and its events say why.
      }
      SetEvent(ready);
    });
  }
  ~ThreadConnection() override { Stop(); }

  RefPtr<SshClient::Sftp::Session::Starter> GetSftpStarter() override {
    JoinWaiter();
    if (!m_thread) return RefPtr<SshClient::Sftp::Session::Starter>();
    return m_thread->GetSftpStarter();
  }
  RefPtr<SshClient::Sftp::Session::Starter> GetSftpStarterOn(StrellCtlST& ctl) override {
    JoinWaiter();
    if (!m_thread) return RefPtr<SshClient::Sftp::Session::Starter>();
    m_thread->AdoptSession(ctl);
    return m_thread->GetSftpStarter();
  }
  HANDLE GetReadyEvent() override { return m_ready->Get(); }
  // The last use of the thread goes: it is told to stop, and stopped
  // abortively when it does not end soon. The waiter is let go first (a
  // connection through a jump host is ready only once that connection is
  // made, which must not hold up the provider's thread), then the thread.
  void Stop() override {
    SetEvent(m_cancel->Get());
    JoinWaiter();
    m_thread.Reset();
  }

 private:
  void JoinWaiter() {
    if (m_waiter.joinable()) m_waiter.join();
  }

  SshClient::ThreadHolder m_thread;
  RefPtr<QtHandle> m_ready;
  // Set by Stop: the waiter stops waiting.
  RefPtr<QtHandle> m_cancel;
  std::thread m_waiter;
};

}  // namespace

RefPtr<StrellKroSftp::Connection> KroSftpThreadConnector::Connect(const RefPtr<SshClient::Settings>& settings,
                                                                  const RefPtr<StrellKroSftp::SshLogger>& logger) {
  return RefPtr<StrellKroSftp::Connection>(new ThreadConnection(settings, logger));
}
