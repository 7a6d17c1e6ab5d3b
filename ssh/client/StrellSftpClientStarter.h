// StrellSftpClientStarter: the component that starts SFTP sessions on the
// connection. The connection thread publishes its Starter object; a caller
// on another thread asks it to start a session (StartSession), the request
// is queued and the component, woken by the starter's event, asks the
// connection layer to open a channel whose component is a StrellSftpClient.
// A session destroyed before its turn is dropped without a channel.
#pragma once

#include <deque>

#include "base/CritSec.h"
#include "framework/StrellComponent.h"
#include "ssh/client/StrellSftpClient.h"
#include "ssh/messages/QtSshSendChannelOpen.h"

class StrellSftpClientStarter : public StrellComponent {
 public:
  class Starter : public SshClient::Sftp::Session::Starter {
   public:
    explicit Starter(const RefPtr<SshClient::ActivityTracker>& tracker);
    ~Starter() override;
    // Flags: bit 0 ask for version 3, bit 1 track activity.
    void StartSession(const RefPtr<SshClient::Sftp::Session::Exchange>& exchange,
                      const RefPtr<SshClient::Sftp::Session::Callbacks>& callbacks, const RefPtr<QtStr>& command,
                      uint32_t flags) override;
    // The starter component has gone: later starts end at once.
    void Stop();

    RefPtr<SshClient::ActivityTracker> m_tracker;
    CritSec m_lock;
    bool m_stopped = false;
    std::deque<RefPtr<StrellSftpClient::Factory>> m_queue;
    RefPtr<QtHandle> m_event;  // manual reset
  };

  explicit StrellSftpClientStarter(const RefPtr<SshClient::ActivityTracker>& tracker);
  ~StrellSftpClientStarter() override;
  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  void Run() override;

  // A new reference to the object that callers use, on any thread.
  RefPtr<SshClient::Sftp::Session::Starter> GetStarter() const {
    return RefPtr<SshClient::Sftp::Session::Starter>(m_starter.Get());
  }

  AutoOutPort<QtSshSendChannelOpen> m_outSendChannelOpen;

 private:
  RefPtr<Starter> m_starter;
};
