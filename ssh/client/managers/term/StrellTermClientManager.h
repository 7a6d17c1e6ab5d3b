// StrellTermClientManager: terminal sessions and remote commands of one SSH
// client connection, each shown by a local terminal program.
//
// A controlling thread posts OpenChannel through SshClient::Terminal::Manager
// (the client-manager frame, ClientManagerFrame.h). For each request the
// component builds one Channel and has the connection open it; the channel
// opens a "session" channel, sends its requests one at a time (pty-req or
// the own trterm-req, agent and X11 forwarding, environment, shell or
// exec), starts the terminal program on three private pipes
// (TerminalLaunch.h) and joins the pipes to the channel through framing
// components. The request's result completes once the program runs or the
// session has failed.
#pragma once

#include <cstdint>

#include "framework/StrellComponent.h"
#include "framework/StrellDeMultiplexer.h"
#include "framework/StrellMultiplexer.h"
#include "framework/quanta/QtTrigger.h"
#include "ssh/client/managers/ClientManagerFrame.h"
#include "ssh/client/managers/term/SshClientTerminal.h"
#include "ssh/connection/StrellSshChannel.h"
#include "ssh/connection/StrellSshClientChannel.h"
#include "ssh/messages/QtSshSendChannelOpen.h"
#include "ssh/messages/QtTerminalConfig.h"
#include "ssh/messages/QtTerminalConfigRequest.h"
#include "ssh/messages/QtTerminalLog.h"

// A request: the session's settings and the SharedLogger its events go to
// (the frame's SharedLogger, held through its base).
struct TermRequestPayload {
  RefPtr<SshClient::Terminal::Settings> m_settings;
  RefPtr<RefCountable> m_logger;
};

struct TermManagerTraits {
  using ManagerIface = SshClient::Terminal::Manager;
  using ResultIface = SshClient::Terminal::Result;
  using Logger = SshClient::Terminal::Logger;
  using Event = SshClient::Terminal::Log;
  using Payload = TermRequestPayload;
};

class StrellTermClientManager : public StrellComponent {
 public:
  using Frame = ClientManager::Frame<TermManagerTraits>;
  using SharedLogger = Frame::SharedLogger;

  // Result statuses beyond the frame's 0, 1 and 3.
  enum : uint8_t {
    kChannelOpenFailed = 4,
    kTrtermRequestFailed = 5,
    kPtyRequestFailed = 6,
    kAuthAgentRequestFailed = 7,
    kX11RequestFailed = 8,
    kShellRequestFailed = 9,
    kExecRequestFailed = 10,
    kClosedPrematurely = 11,
    kLaunchFailed = 12,
  };
  // Close reasons of ChannelClosedLog.
  enum : int32_t {
    kReasonTrterm = 0,
    kReasonPty = 1,
    kReasonAuthAgent = 2,
    kReasonX11 = 3,
    kReasonShell = 4,
    kReasonExec = 5,
    kReasonLaunch = 6,
    kReasonClosedPrematurely = 7,
    kReasonClosedByServer = 8,
    kReasonClosedByClient = 9,
  };

  class Result;

  // The channel of one session (StrellTermClientChannel.cpp).
  class Channel : public StrellSshChannel, public SshClient::ActivitySetter {
   public:
    // Frames what goes to the terminal program's standard input; the
    // session's standard-error data goes to the channel instead.
    class StdInMultiplexer : public StrellMultiplexer {
     public:
      StdInMultiplexer();
      void SendQuantum(RefPtr<Quantum> q) override;
      AutoInPort<QtSshChannelData> m_dataIn;
      AutoInPort<QtEof> m_sessionEofIn;
      AutoInPort<QtTrigger> m_triggerIn;
      AutoInPort<QtTerminalConfig> m_configIn;
      AutoOutPort<QtBytes> m_stdErrOut;
    };
    class StdOutDeMultiplexer : public StrellDeMultiplexer {
     public:
      StdOutDeMultiplexer();
      AutoOutPort<QtSshChannelData> m_dataOut;
      AutoOutPort<QtEof> m_sessionEofOut;
      AutoOutPort<QtSshRequest> m_requestOut;
      AutoOutPort<QtTerminalConfigRequest> m_configRequestOut;
      AutoOutPort<QtTerminalConfig> m_configOut;
    };
    class StdErrDeMultiplexer : public StrellDeMultiplexer {
     public:
      StdErrDeMultiplexer();
      AutoOutPort<QtTerminalLog> m_logOut;
    };

    static constexpr uint32_t kMaxFrame = 0xA00000;
    static constexpr uint64_t kStdErrCap = 4096;

    explicit Channel(const RefPtr<SshClient::ActivityTracker>& tracker);
    ~Channel() override;
    void RunChannel() override;

    RefPtr<SshClient::Terminal::Settings> m_settings;
    RefPtr<SharedLogger> m_logger;
    RefPtr<Result> m_result;
    AutoOutPort<QtTrigger> m_triggerOut;

   private:
    class Body;
  };

  class Result : public Frame::Result {
   public:
    const RefPtr<QtHandle>& GetEvent() override { return EventRef(); }
    uint8_t GetStatus() override { return StateNow(); }
    const SshClient::ErrorInfo& GetErrorInfo() override { return ErrorNow(); }
    const RefPtr<QtHandle>& GetProcess() override { return Done() ? m_process : m_noProcess; }
    uint32_t GetProcessId() override { return Done() ? m_processId : 0; }

    RefPtr<QtHandle> m_process;
    RefPtr<QtHandle> m_noProcess;
    uint32_t m_processId = 0;
  };

  class Manager : public Frame::Manager {
   public:
    using Frame::Manager::Manager;
    uint8_t GetState(bool resetEvent) override { return StateNow(resetEvent); }
    RefPtr<SshClient::Terminal::Result> OpenChannel(const RefPtr<SshClient::Terminal::Settings>& settings,
                                                    const RefPtr<SshClient::Terminal::Logger>& logger) override;
    RefPtr<SshClient::Terminal::Result> OpenChannel(const RefPtr<SshClient::Terminal::Settings>& settings) override;

   private:
    RefPtr<SshClient::Terminal::Result> PostRequest(const RefPtr<SshClient::Terminal::Settings>& settings,
                                                    const RefPtr<SharedLogger>& logger);
  };

  explicit StrellTermClientManager(const RefPtr<SshClient::ActivityTracker>& tracker);
  ~StrellTermClientManager() override;
  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  void Run() override;

  RefPtr<SshClient::Terminal::Manager> GetManager() const {
    return RefPtr<SshClient::Terminal::Manager>(m_core.GetManager().Get());
  }

  AutoInPort<QtTrigger> m_trigger;
  AutoOutPort<QtSshSendChannelOpen> m_channelOpenOut;

 private:
  RefPtr<SshClient::ActivityTracker> m_activityTracker;
  Frame::Core m_core;
};
