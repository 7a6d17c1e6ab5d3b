// StrellSftpChannel: the SSH channel component that carries one SFTP
// session over the client's connection. It opens a "session" channel,
// starts the "sftp" subsystem on it (or runs a command whose standard
// streams speak SFTP), then converts both ways between the channel's bytes
// and SFTP packets (QtSftpPacket) on its client side. Every event of the
// channel's life goes to the client side as a notification, in the order
// it happens; the client side sees at most one of: open failure, request
// failure, end of file, close, end of stream.
//
// Text that the server writes before the SFTP stream (a login banner,
// shell output) is skipped and handed on as one QtBytes; at most 32768
// bytes of it are kept while the start is looked for. Standard-error text
// is kept up to about 4096 bytes for the end-of-channel notifications. An
// SFTP request that the negotiated version cannot carry is answered
// locally with status 8 and nothing is sent.
//
// With activity tracking (option 0x2) the channel counts as busy only
// while requests are outstanding or handles are open; without it, for its
// whole life.
#pragma once

#include <cstdint>
#include <functional>

#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "sftp/messages/QtSftpPacket.h"
#include "ssh/connection/StrellSshChannel.h"
#include "ssh/connection/StrellSshClientChannel.h"
#include "ssh/messages/QtSshChannelCloseEx.h"
#include "ssh/messages/QtSshChannelEofEx.h"
#include "ssh/messages/QtSshResponseFailure.h"

class StrellSftpChannel : public StrellSshChannel, public SshClient::ActivitySetter {
 public:
  enum Option : uint32_t {
    kTrackActivity = 0x2,
    // A wait that the controller abandons ends the channel quietly.
    kAbandonTolerant = 0x10000,
  };

  static constexpr uint32_t kInitialMaxPacket = 0x400000;
  static constexpr uint32_t kLargestMaxPacket = 104857600;
  static constexpr uint64_t kMaxPreSftpBytes = 32768;
  static constexpr uint64_t kStdErrKeep = 4096;
  static constexpr uint64_t kEofGraceMs = 3000;

  StrellSftpChannel(const RefPtr<SshClient::ActivityTracker>& tracker, const RefPtr<QtStr>& command, uint32_t options);
  ~StrellSftpChannel() override;

  void RunChannel() override;

  // The largest SFTP packet accepted after a "supported2" whose maximum
  // read size is m: m + 1 MiB within 4 MiB..100 MiB. Data shorter than the
  // five numbers leaves the current size.
  static uint32_t MaxPacketFromSupported2(SeqPtr<unsigned char> data, uint32_t current);

  // Client side.
  AutoInPort<QtError> m_inClientError;
  AutoInPort<QtEof> m_inClientEof;
  AutoInPort<QtSftpPacket> m_inClientPacket;
  AutoOutPort<QtSshChannelOpenCfm> m_outClientOpenCfm;
  AutoOutPort<QtSshChannelOpenFailure> m_outClientOpenFailure;
  AutoOutPort<QtSshResponse> m_outClientResponse;
  AutoOutPort<QtSshResponseFailure> m_outClientResponseFailure;
  AutoOutPort<QtSshChannelEofEx> m_outClientEofEx;
  AutoOutPort<QtSshChannelCloseEx> m_outClientCloseEx;
  AutoOutPort<QtEof> m_outClientEof;
  AutoOutPort<QtSftpPacket> m_outClientPacket;
  AutoOutPort<QtBytes> m_outClientBytes;

 protected:
  // The clock of the end-of-file grace (milliseconds, monotonic).
  std::function<uint64_t()> m_ticks;
  // Called whenever bytes of the server's standard output arrive.
  virtual void OnServerBytes(uint64_t bytes) { (void)bytes; }
  // Called for each reply handed to the client side, just before it goes,
  // in the order they go: its request id and the bytes it took in the
  // server's stream (0 for a reply the channel made itself).
  virtual void OnServerReply(uint32_t id, uint64_t bytes) {
    (void)id;
    (void)bytes;
  }

 private:

  RefPtr<QtStr> m_command;
  uint32_t m_options;
};
