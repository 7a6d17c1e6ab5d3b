// StrellSftpClient: the SFTP channel that serves one blocking SFTP session
// (SshClient::Sftp::Session) on the connection thread. It adds two
// components of its own:
// - the Source sends INIT, then drains the session's exchange whenever its
//   event is set, gives each operation a free 32-bit request id, enters it
//   in the map of requests in flight and sends it, without waiting for
//   replies (requests are pipelined);
// - the Sink reports the channel's progress through the session's
//   callbacks, hands the VERSION to them, and completes each operation with
//   the reply whose id it carries, after checking that the reply's type
//   fits the request.
//
// No waiter is left behind: when the source goes, operations still queued
// complete with status 7; when the map goes (source and sink both gone),
// so do the requests still in flight; and a reply that fails the check
// completes its operation with status 7 before the sink ends.
//
// Lock order: the exchange before the map; the map's lock is released
// before an operation's is taken; operations are signalled after their lock
// is released; neither lock is held while the source blocks on its port.
#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include "base/CritSec.h"
#include "ssh/client/SftpClientSession.h"
#include "ssh/client/StrellSftpChannel.h"
#include "ssh/messages/SshConnectionInterfaces.h"

// How a reply's type fits the request it answers.
enum SftpReplyCheck : uint32_t { kSftpReplyExpected = 0, kSftpReplyUnexpected = 1, kSftpReplyUnrecognized = 2 };
uint32_t CheckSftpReplyType(uint32_t requestType, uint32_t replyType);
// For an accepted reply to an EXTENDED request: whether its type fits the
// extension (name as UTF-8).
uint32_t CheckSftpExtendedReply(SeqPtr<char> extension, uint32_t replyType);

class StrellSftpClient : public StrellSftpChannel {
 public:
  // Session start flags.
  enum Flag : uint32_t { kAskVersion3 = 0x1, kTrackActivity = 0x2 };

  class Factory : public SshLocalChannelFactory {
   public:
    Factory(const RefPtr<SshClient::ActivityTracker>& tracker,
            const RefPtr<SshClient::Sftp::Session::Exchange>& exchange,
            const RefPtr<SshClient::Sftp::Session::Callbacks>& callbacks, const RefPtr<QtStr>& command,
            uint32_t flags);
    // A factory that never made its channel ends the session.
    ~Factory() override;
    OwnPtr<StrellComponent> CreateChannel() override;

    RefPtr<SshClient::ActivityTracker> m_tracker;
    RefPtr<SshClient::Sftp::Session::Exchange> m_exchange;
    RefPtr<SshClient::Sftp::Session::Callbacks> m_callbacks;
    RefPtr<QtStr> m_command;
    bool m_askVersion3;
    bool m_trackActivity;
  };

  // The requests in flight, by id. Whatever is left when it goes completes
  // with status 7.
  using Map = SshClient::Sftp::Session::InFlight;
  // The bytes each reply took in the server's stream, in the order the
  // channel hands the replies to the sink (both on the connection thread).
  class ReplyBytes : public RefCountable, public std::deque<uint64_t> {};

  class Source : public StrellComponent {
   public:
    Source(const RefPtr<Map>& map, const RefPtr<SshClient::Sftp::Session::Exchange>& exchange, bool askVersion3);
    // Marks the exchange closed and completes what is still queued.
    ~Source() override;
    ComponentCategory GetKind() const override { return ComponentCategory::Source; }
    void Run() override;

    AutoOutPort<QtEof> m_outEof;
    AutoOutPort<QtSftpPacket> m_outPacket;

   private:
    RefPtr<Map> m_map;
    RefPtr<SshClient::Sftp::Session::Exchange> m_exchange;
    bool m_askVersion3;
  };

  class Sink : public StrellComponent {
   public:
    Sink(const RefPtr<Map>& map, const RefPtr<SshClient::Sftp::Session::Exchange>& exchange,
         const RefPtr<SshClient::Sftp::Session::Callbacks>& callbacks, const RefPtr<ReplyBytes>& replyBytes);
    // Tells the session that the channel has ended.
    ~Sink() override;
    ComponentCategory GetKind() const override { return ComponentCategory::Sink; }
    void Run() override;

    AutoInPort<QtSshChannelOpenCfm> m_inOpenCfm;
    AutoInPort<QtSshChannelOpenFailure> m_inOpenFailure;
    AutoInPort<QtSshResponse> m_inResponse;
    AutoInPort<QtSshResponseFailure> m_inResponseFailure;
    AutoInPort<QtSshChannelEofEx> m_inEofEx;
    AutoInPort<QtSshChannelCloseEx> m_inCloseEx;
    AutoInPort<QtEof> m_inEof;
    AutoInPort<QtSftpPacket> m_inPacket;
    AutoInPort<QtBytes> m_inBytes;

   private:
    // Completes the operation of the reply, after the type check.
    void Complete(const RefPtr<QtSftpPacket>& packet);

    RefPtr<Map> m_map;
    RefPtr<SshClient::Sftp::Session::Exchange> m_exchange;
    RefPtr<SshClient::Sftp::Session::Callbacks> m_callbacks;
    RefPtr<ReplyBytes> m_replyBytes;
  };

  explicit StrellSftpClient(Factory& factory);
  // A client whose body never ran ends the session.
  ~StrellSftpClient() override;
  void RunChannel() override;

 protected:
  // Bytes of the server's stream arrived: counted for the session's
  // waiters, who tell a slow server from one that stopped sending.
  void OnServerBytes(uint64_t bytes) override;
  // Notes the bytes of each reply for the sink (ReplyBytes).
  void OnServerReply(uint32_t id, uint64_t bytes) override;

 private:
  RefPtr<SshClient::Sftp::Session::Exchange> m_arrivals;
  RefPtr<ReplyBytes> m_replyBytes;
  RefPtr<SshClient::Sftp::Session::Exchange> m_exchange;
  RefPtr<SshClient::Sftp::Session::Callbacks> m_callbacks;
  bool m_askVersion3;
};
