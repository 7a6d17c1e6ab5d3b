// The client of the SSH public-key subsystem ("publickey", RFC 4819): a
// client on another thread adds, removes and lists the keys that the server
// keeps for the logged-in user.
//
// SshClient::Spks::Manager is what the client holds (the client-manager
// frame, ClientManagerFrame.h); each request returns a Result that
// completes with a state:
//   0 success                       5 the server refused the subsystem
//   1 pending                       6 protocol error
//   3 not accepted or abandoned     7 protocol version not supported
//   4 the server refused the        8 the server answered with another
//     channel                         failing status
//                                   9 the channel closed before the answer
//
// StrellSpksClientManager is the component on the connection's thread. It
// opens a "session" channel running the subsystem when the first request
// needs one, exchanges versions (it speaks version 2 and accepts any later
// one), keeps the channel open between requests and carries out one request
// at a time. StrellSpksClientManager::Channel is that channel; once the
// server runs the subsystem it splices in the codec (StrellSpksCodec.h).
#pragma once

#include <cstdint>

#include "framework/QtVect.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtTrigger.h"
#include "ssh/client/SshClientErrorInfo.h"
#include "ssh/client/logs/SshClientManagerLogs.h"
#include "ssh/client/managers/ClientManagerFrame.h"
#include "ssh/connection/StrellSshChannel.h"
#include "ssh/connection/StrellSshClientChannel.h"
#include "ssh/messages/QtSpksPacket.h"
#include "ssh/messages/QtSshResponseFailure.h"
#include "ssh/messages/QtSshSendChannelOpen.h"

namespace SshClient {
namespace Spks {

// The client's receiver of the manager's events; called on the connection
// thread.
class Logger : public virtual RefCountable {
 public:
  virtual void Log(const RefPtr<SshClient::Spks::Log>& event) = 0;
};

class Result : public RefCountable {
 public:
  virtual const RefPtr<QtHandle>& GetEvent() = 0;
  virtual uint8_t GetState() = 0;
  virtual const ErrorInfo& GetErrorInfo() = 0;
  // The keys of a successful List, in the server's order; null otherwise
  // and while pending.
  virtual RefPtr<QtVectS<QtSpksPublicKey>> GetPublicKeys() = 0;
  // The version that the server announced; 0xFFFFFFFF while pending or
  // when the channel failed before the version exchange.
  virtual uint32_t GetVersion() = 0;
};

class Manager : public RefCountable {
 public:
  virtual void SetLogger(const RefPtr<Logger>& logger) = 0;
  virtual const RefPtr<QtHandle>& GetEvent() = 0;
  // 0 not yet started, 1 running, 2 gone; resets the event first when
  // asked.
  virtual uint8_t GetState(bool resetEvent) = 0;
  virtual RefPtr<Result> Add(const RefPtr<QtSpksAdd>& add) = 0;
  virtual RefPtr<Result> Remove(const RefPtr<QtSpksRemove>& remove) = 0;
  virtual RefPtr<Result> List() = 0;
  // Closes the channel if one is open; no result.
  virtual void CloseChannel() = 0;
};

}  // namespace Spks
}  // namespace SshClient

struct SpksManagerTraits {
  using ManagerIface = SshClient::Spks::Manager;
  using ResultIface = SshClient::Spks::Result;
  using Logger = SshClient::Spks::Logger;
  using Event = SshClient::Spks::Log;
  using Payload = RefPtr<QtSpksPacket>;  // null: close the channel
};

class StrellSpksClientManager : public StrellComponent {
 public:
  using Frame = ClientManager::Frame<SpksManagerTraits>;

  enum : uint8_t {
    kOpenFailed = 4,
    kSubsystemRefused = 5,
    kProtocolError = 6,
    kVersionNotSupported = 7,
    kFailingStatus = 8,
    kChannelClosed = 9,
  };

  class Result : public Frame::Result {
   public:
    const RefPtr<QtHandle>& GetEvent() override { return EventRef(); }
    uint8_t GetState() override { return StateNow(); }
    const SshClient::ErrorInfo& GetErrorInfo() override { return ErrorNow(); }
    RefPtr<QtVectS<QtSpksPublicKey>> GetPublicKeys() override {
      return Done() ? m_publicKeys : RefPtr<QtVectS<QtSpksPublicKey>>();
    }
    uint32_t GetVersion() override { return Done() ? m_version : 0xFFFFFFFFu; }

    RefPtr<QtVectS<QtSpksPublicKey>> m_publicKeys;
    uint32_t m_version = 0xFFFFFFFFu;
  };

  class Manager : public Frame::Manager {
   public:
    using Frame::Manager::Manager;
    uint8_t GetState(bool resetEvent) override { return StateNow(resetEvent); }
    RefPtr<SshClient::Spks::Result> Add(const RefPtr<QtSpksAdd>& add) override;
    RefPtr<SshClient::Spks::Result> Remove(const RefPtr<QtSpksRemove>& remove) override;
    RefPtr<SshClient::Spks::Result> List() override;
    void CloseChannel() override;

   private:
    RefPtr<SshClient::Spks::Result> SubmitPacket(SpksPacketType type, const RefPtr<QuantumS>& payload);
  };

  // The "session" channel that runs the subsystem.
  class Channel : public StrellSshChannel, public SshClient::ActivitySetter {
   public:
    explicit Channel(const RefPtr<SshClient::ActivityTracker>& tracker);
    ~Channel() override;
    void RunChannel() override;

    static constexpr uint64_t kStdErrLimit = 4096;
    static constexpr uint64_t kEofGraceMs = 3000;

    AutoInPort<QtSpksPacket> m_inPacket;
    AutoInPort<QtSshChannelClose> m_inManagerClose;
    AutoOutPort<QtSshChannelOpenCfm> m_outManagerOpenCfm;
    AutoOutPort<QtSshChannelOpenFailure> m_outManagerOpenFailure;
    AutoOutPort<QtSshResponse> m_outManagerResponse;
    AutoOutPort<QtSshResponseFailure> m_outManagerResponseFailure;
    AutoOutPort<QtSpksPacket> m_outPacket;
    AutoOutPort<QtSshChannelClose> m_outManagerClose;

   private:
    // Answers a request of the server that wants a reply with a failure.
    void RefuseRequest(const QtSshRequest& request);
    void RunCodec();
  };

  // Hands a new Channel to the connection layer, which runs it as a
  // locally opened channel.
  class Factory : public ClientManager::Factory {
   public:
    explicit Factory(Channel* channel) : ClientManager::Factory(OwnPtr<StrellComponent>(channel)) {}
  };

  explicit StrellSpksClientManager(const RefPtr<SshClient::ActivityTracker>& tracker);
  ~StrellSpksClientManager() override;
  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  void Run() override;

  RefPtr<SshClient::Spks::Manager> GetManager() const {
    return RefPtr<SshClient::Spks::Manager>(m_core.GetManager().Get());
  }

  AutoInPort<QtTrigger> m_trigger;
  AutoOutPort<QtSshSendChannelOpen> m_channelOpenOut;

 private:
  class Session;

  RefPtr<SshClient::ActivityTracker> m_activityTracker;
  Frame::Core m_core;
};
