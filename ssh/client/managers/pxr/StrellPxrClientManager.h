// StrellPxrClientManager: remote-desktop sessions of one SSH client
// connection, each shown by the local viewer program.
//
// The same frame as the terminal manager (ClientManagerFrame.h,
// ChannelPerRequest.h): a controlling thread posts OpenChannel through
// SshClient::Pxr::Manager, and each request becomes one Channel. The
// channel opens the own remote-desktop channel type ("pxr2" under the
// vendor domain), takes the viewer version the server names in its
// confirmation, finds that viewer (its uninstall entry in the registry, or
// "PXR-<version>\PXR.exe" beside this program), starts it with its
// standard handles on one end of a private duplex pipe and relays the
// pipe's bytes to and from the channel unchanged.
#pragma once

#include <cstdint>

#include "framework/StrellComponent.h"
#include "framework/quanta/QtTrigger.h"
#include "ssh/client/managers/ClientManagerFrame.h"
#include "ssh/client/managers/pxr/SshClientPxr.h"
#include "ssh/connection/StrellSshChannel.h"
#include "ssh/connection/StrellSshClientChannel.h"
#include "ssh/messages/QtSshSendChannelOpen.h"

struct PxrRequestPayload {
  RefPtr<SshClient::Pxr::Settings> m_settings;
  RefPtr<RefCountable> m_logger;  // the request's SharedLogger
};

struct PxrManagerTraits {
  using ManagerIface = SshClient::Pxr::Manager;
  using ResultIface = SshClient::Pxr::Result;
  using Logger = SshClient::Pxr::Logger;
  using Event = SshClient::Pxr::Log;
  using Payload = PxrRequestPayload;
};

class StrellPxrClientManager : public StrellComponent {
 public:
  using Frame = ClientManager::Frame<PxrManagerTraits>;
  using SharedLogger = Frame::SharedLogger;

  enum : uint8_t { kChannelOpenFailed = 4, kBadClientVersion = 5, kLaunchFailed = 6, kNotInstalled = 7 };
  enum : int32_t { kReasonVersion = 0, kReasonLaunch = 1, kReasonNotInstalled = 2, kReasonServer = 3, kReasonClient = 4 };

  class Result : public Frame::Result {
   public:
    const RefPtr<QtHandle>& GetEvent() override { return EventRef(); }
    uint8_t GetStatus() override { return StateNow(); }
    const SshClient::ErrorInfo& GetErrorInfo() override { return ErrorNow(); }
    SeqPtr<WCHAR> GetClientVersion() override { return Done() ? m_version.AsSeq() : SeqPtr<WCHAR>(); }
    const RefPtr<QtHandle>& GetProcess() override { return Done() ? m_process : m_noProcess; }
    uint32_t GetProcessId() override { return Done() ? m_processId : 0; }

    ncwstring m_version;
    RefPtr<QtHandle> m_process;
    RefPtr<QtHandle> m_noProcess;
    uint32_t m_processId = 0;
  };

  class Manager : public Frame::Manager {
   public:
    using Frame::Manager::Manager;
    uint8_t GetState(bool resetEvent) override { return StateNow(resetEvent); }
    RefPtr<SshClient::Pxr::Result> OpenChannel(const RefPtr<SshClient::Pxr::Settings>& settings,
                                               const RefPtr<SshClient::Pxr::Logger>& logger) override;
    RefPtr<SshClient::Pxr::Result> OpenChannel(const RefPtr<SshClient::Pxr::Settings>& settings) override;

   private:
    RefPtr<SshClient::Pxr::Result> PostRequest(const RefPtr<SshClient::Pxr::Settings>& settings,
                                               const RefPtr<SharedLogger>& logger);
  };

  class Channel : public StrellSshChannel, public SshClient::ActivitySetter {
   public:
    // The server's data to the viewer's pipe (normal data only).
    class StdInConverter : public StrellComponent {
     public:
      StdInConverter();
      void Run() override;
      AutoInPort<QtError> m_errorIn;
      AutoInPort<QtSshChannelData> m_dataIn;
      AutoInPort<QtEof> m_eofIn;
      AutoOutPort<QtBytes> m_bytesOut;
      AutoOutPort<QtEof> m_eofOut;
    };
    // The viewer's bytes to the server.
    class StdOutConverter : public StrellComponent {
     public:
      StdOutConverter();
      void Run() override;
      AutoInPort<QtError> m_errorIn;
      AutoInPort<QtBytes> m_bytesIn;
      AutoInPort<QtEof> m_eofIn;
      AutoOutPort<QtSshChannelData> m_dataOut;
      AutoOutPort<QtEof> m_eofOut;
    };

    explicit Channel(const RefPtr<SshClient::ActivityTracker>& tracker);
    ~Channel() override;
    void RunChannel() override;

    // The viewer's command line after the program path, one option an
    // argument; versions are compared as the text rule of VersionAtLeast.
    static std::vector<std::u16string> Arguments(const SshClient::Pxr::Settings& s, const std::u16string& version,
                                                 uint32_t processId);
    // The first four characters decide; equal ones need a version of at
    // least four characters ("8.15", "8.2" and "9" are at least "8.15";
    // "8.1" and "10.0" are not).
    static bool VersionAtLeast(const std::u16string& version, const char16_t (&reference)[5]);

    RefPtr<SharedLogger> m_logger;
    RefPtr<SshClient::Pxr::Settings> m_settings;
    RefPtr<Result> m_result;

   private:
    class Body;
  };

  explicit StrellPxrClientManager(const RefPtr<SshClient::ActivityTracker>& tracker);
  ~StrellPxrClientManager() override;
  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  void Run() override;

  RefPtr<SshClient::Pxr::Manager> GetManager() const {
    return RefPtr<SshClient::Pxr::Manager>(m_core.GetManager().Get());
  }

  AutoInPort<QtTrigger> m_trigger;
  AutoOutPort<QtSshSendChannelOpen> m_channelOpenOut;

 private:
  RefPtr<SshClient::ActivityTracker> m_activityTracker;
  Frame::Core m_core;
};
