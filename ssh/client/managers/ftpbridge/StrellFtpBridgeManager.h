// StrellFtpBridgeManager: the listener of the FTP-to-SFTP bridge on one SSH
// connection. A client on another thread calls Listen with settings (or
// StopListening) through SshClient::FtpBridge::Manager; for every accepted
// FTP control connection the manager hands a StrellFtpBridge, the session's
// SFTP channel, to the connection layer.
//
// A Listen whose settings name the same address, provider and exclusivity
// keeps the listening socket; otherwise the new socket listens before the
// old one is closed, so a failure leaves the old listener working. Sessions
// already accepted keep their settings and outlive the listener.
#pragma once

#include <cstdint>

#include "framework/StrellComponent.h"
#include "framework/quanta/QtTrigger.h"
#include "net/StrellSocketListener.h"
#include "ssh/client/managers/ftpbridge/StrellFtpBridge.h"
#include "ssh/messages/QtSshSendChannelOpen.h"

// Hands the StrellFtpBridge of one accepted control connection to the
// connection layer, which runs it as a locally opened channel.
class StrellFtpBridgeFactory : public ClientManager::Factory {
 public:
  explicit StrellFtpBridgeFactory(StrellFtpBridge* bridge) : ClientManager::Factory(OwnPtr<StrellComponent>(bridge)) {}
};

class StrellFtpBridgeManager : public StrellComponent, public StrellFtpBridgeLogging {
 public:
  using Frame = ClientManager::Frame<FtpBridgeManagerTraits>;

  enum State : uint8_t { kDone = 0, kFailed = 2, kAddressUnavailable = 4, kNoListener = 6 };

  class Result : public Frame::Result {
   public:
    const RefPtr<QtHandle>& GetEvent() override { return EventRef(); }
    uint8_t GetState() override { return StateNow(); }
    const SshClient::ErrorInfo& GetErrorInfo() override { return ErrorNow(); }
    uint16_t GetListenPort() override { return Done() ? m_listenPort : 0; }
    uint16_t m_listenPort = 0;
  };

  class Manager : public Frame::Manager {
   public:
    using Frame::Manager::Manager;
    uint8_t GetState(bool resetEvent) override { return StateNow(resetEvent); }
    RefPtr<SshClient::FtpBridge::Result> Listen(const RefPtrConst<SshClient::FtpBridge::Settings>& settings) override;
    RefPtr<SshClient::FtpBridge::Result> StopListening() override;
  };

  explicit StrellFtpBridgeManager(const RefPtr<SshClient::ActivityTracker>& activity);
  ~StrellFtpBridgeManager() override;

  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  FiberStackParams GetStackParams() const override { return FiberStackParams{4096, 0x40000, false}; }
  void Run() override;

  RefPtr<SshClient::FtpBridge::Manager> GetManager() const {
    return RefPtr<SshClient::FtpBridge::Manager>(m_core.GetManager().Get());
  }

  AutoInPort<QtTrigger> m_trigger;
  AutoOutPort<QtSshSendChannelOpen> m_channelOpenOut;

 private:
  void Carry(Frame::Request& request);
  void Listen(const RefPtrConst<SshClient::FtpBridge::Settings>& settings, Result& result);
  void AcceptOne();

  RefPtr<SshClient::ActivityTracker> m_activityTracker;
  Frame::Core m_core;
  OwnPtr<ListeningSocket> m_listener;
  RefPtrConst<SshClient::FtpBridge::Settings> m_current;
};
