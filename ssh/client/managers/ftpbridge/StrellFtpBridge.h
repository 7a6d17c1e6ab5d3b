// The FTP-to-SFTP bridge: a local FTP server whose every command and data
// transfer is carried out as SFTP requests on the SSH connection.
//
// Per accepted FTP control connection the manager (StrellFtpBridgeManager.h)
// hands a StrellFtpBridge to the connection layer. That component is the
// connection's SFTP session channel and the parent of two children:
// - "ftpControl" (FtpControl): reads the client's command lines, runs them
//   one at a time and answers each with one reply line;
// - "sftpRouter" (SftpRouter): numbers the SFTP requests of the control
//   connection and of the running data transfer and returns each reply to
//   whoever asked, in request order.
// FtpControl starts one "ftpTransfer" (FtpTransfer) per LIST, NLST, RETR,
// STOR or APPE; the transfer owns the data connection and the command's
// final reply.
#pragma once

#include <cstdint>
#include <vector>

#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "framework/BytesQueue.h"
#include "framework/QtOutPort.h"
#include "framework/QtSocket.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtAccepted.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"
#include "framework/quanta/QtStr.h"
#include "framework/quanta/QtSuccess.h"
#include "net/NetAddress.h"
#include "sftp/messages/QtSftpNames.h"
#include "sftp/messages/QtSftpPacket.h"
#include "sftp/messages/QtSftpStatus.h"
#include "ssh/client/SftpSessionInfo.h"
#include "ssh/client/SshClientErrorInfo.h"
#include "ssh/client/StrellSftpChannel.h"
#include "ssh/client/logs/SshClientManagerLogs.h"
#include "ssh/client/managers/ClientManagerFrame.h"
#include "ssh/client/managers/ftpbridge/FtpBridgeText.h"
#include "ssh/messages/QtFtpBridgeAbort.h"
#include "ssh/messages/QtSshChannelCloseEx.h"
#include "ssh/messages/QtSshChannelEofEx.h"
#include "ssh/messages/QtSshResponseFailure.h"

namespace SshClient {
namespace FtpBridge {

// What a client hands to Listen. A connection keeps the settings that were
// in force when it was accepted.
class Settings : public virtual RefCountable {
 public:
  NetAddress m_listenAddress;
  // The stored digest of the FTP password (SettingsPassword). Empty accepts
  // any password, which Listen allows only on a loopback address.
  datavect<unsigned char> m_ftpPasswordDigest;
  uint32_t m_socketProvider = 0;
  uint32_t m_listenExclusivity = 0;
  basic_ncstring<WCHAR> m_ftpPortInterface;
  uint16_t m_ftpPasvStartPort = 0;
  uint16_t m_ftpPasvEndPort = 0;
  uint32_t m_ftpPasvListenExclusivity = 0;
  // 1 CR LF, 2 LF, 3 CR; anything else: what the server announces.
  uint32_t m_sftpNewline = 0;
  basic_ncstring<WCHAR> m_sftpStartDir;
  // Bytes a transfer keeps in flight; Listen refuses 0.
  uint32_t m_sftpBlockSize = 65536;
  // Extra SFTP requests a listing keeps outstanding (at most 10 are used).
  uint32_t m_sftpPipelineDepth = 4;
  // Run with "exec" instead of the "sftp" subsystem when not empty.
  basic_ncstring<WCHAR> m_sftpCommand;
};

class Logger : public virtual RefCountable {
 public:
  virtual void Log(const RefPtr<SshClient::FtpBridge::Log>& event) = 0;
};

// Result states: 0 done, 1 pending, 2 Listen failed, 3 not accepted,
// 4 address in use or access denied, 6 StopListening without a listener.
class Result : public RefCountable {
 public:
  virtual const RefPtr<QtHandle>& GetEvent() = 0;
  virtual uint8_t GetState() = 0;
  virtual const ErrorInfo& GetErrorInfo() = 0;
  // The port listened on after a successful Listen; 0 otherwise.
  virtual uint16_t GetListenPort() = 0;
};

class Manager : public RefCountable {
 public:
  virtual void SetLogger(const RefPtr<Logger>& logger) = 0;
  virtual const RefPtr<QtHandle>& GetEvent() = 0;
  virtual uint8_t GetState(bool resetEvent) = 0;
  virtual RefPtr<Result> Listen(const RefPtrConst<Settings>& settings) = 0;
  virtual RefPtr<Result> StopListening() = 0;
};

}  // namespace FtpBridge
}  // namespace SshClient

struct FtpBridgeRequestPayload {
  RefPtrConst<SshClient::FtpBridge::Settings> m_settings;  // null: stop listening
};

struct FtpBridgeManagerTraits {
  using ManagerIface = SshClient::FtpBridge::Manager;
  using ResultIface = SshClient::FtpBridge::Result;
  using Logger = SshClient::FtpBridge::Logger;
  using Event = SshClient::FtpBridge::Log;
  using Payload = FtpBridgeRequestPayload;
};

class StrellFtpBridgeLogging {
 public:
  using SharedLogger = ClientManager::Frame<FtpBridgeManagerTraits>::SharedLogger;
};

// The shared part of every component of one control connection.
class StrellFtpBridgeCommon : public StrellFtpBridgeLogging {
 public:
  class Setup : public RefCountable, public SshClient::Sftp::SftpSessionInfo {
   public:
    RefPtr<QtSocket> m_socket;
    RefPtr<SshClient::FtpBridge::Log::Ctrl> m_ctrl;
    RefPtrConst<QtStr> m_remoteVersion;
    bool m_serverIsGxsSshd = false;
  };

  RefPtr<SshClient::ActivityTracker> m_activityTracker;
  RefPtr<SharedLogger> m_sharedLogger;
  RefPtrConst<SshClient::FtpBridge::Settings> m_settings;
  RefPtr<Setup> m_setup;

  // Sends the event, with this connection's address record, to the client.
  template <class E>
  void Emit(const RefPtr<E>& e) const {
    e->m_ctrl = m_setup->m_ctrl;
    if (m_sharedLogger) m_sharedLogger->Log(RefPtr<SshClient::FtpBridge::Log>(e.Get()));
  }
};

// The session component of one control connection: the SFTP channel and
// the parent of "ftpControl" and "sftpRouter".
class StrellFtpBridge : public StrellSftpChannel, public StrellFtpBridgeCommon {
 public:
  // A finished reply line, thrown from any depth of a handler to the place
  // that sends it.
  class FtpReply {
   public:
    FtpReply(uint32_t code, SeqPtr<char> text) : m_reply(FtpBridgeText::MakeFtpReply(code, text)) {}
    explicit FtpReply(const RefPtr<QtBytes>& reply) : m_reply(reply) {}
    RefPtr<QtBytes> m_reply;
  };

  class SftpRouter;
  class FtpControl;
  class FtpTransfer;

  explicit StrellFtpBridge(const StrellFtpBridgeCommon& common);
  ~StrellFtpBridge() override;

  // Adds a socket reader "reader" and a socket writer "writer" for the
  // connection as dependents of the executing component: the reader feeds
  // bytesIn and eofIn, the writer takes bytesOut and eofOut, each reports
  // its error on its own port, and a failed read stops the writer too.
  static void AddSocketPair(StrellCtlST& ctl, const RefPtr<QtSocket>& socket, InPort& readerError, InPort& bytesIn,
                            InPort& eofIn, InPort& writerError, OutPort& bytesOut, OutPort& eofOut);

  void RunChannel() override;
};

// Numbers every request and returns the replies in request order.
class StrellFtpBridge::SftpRouter : public StrellComponent {
 public:
  static constexpr uint64_t kMaxPending = 100;

  SftpRouter();
  void Run() override;

  AutoInPort<QtSftpPacket> m_inSftpReply;
  AutoInPort<QtSftpPacket> m_inControlRequest;
  AutoInPort<QtSftpPacket> m_inTransferRequest;
  AutoInPort<QtOutPort<QtSftpPacket>> m_inReplyPort;
  AutoOutPort<QtSftpPacket> m_outSftpRequest;
  AutoOutPort<QtSftpPacket> m_outControlReply;
  AutoOutPort<QtSftpPacket> m_outTransferReply;
};

// What one data transfer does, filled by FtpControl.
class StrellFtpBridgeTransferInstr : public RefCountable {
 public:
  enum Cmd : int32_t { Nlst = 0, List = 1, Retr = 2, Stor = 3, Appe = 4 };
  ~StrellFtpBridgeTransferInstr() override;
  int32_t m_cmd = Nlst;
  RefPtr<QtBytes> m_handle;
  RefPtr<QtStr> m_dirPath;
  basic_ncstring<WCHAR> m_pattern;
  uint64_t m_offset = 0;
  bool m_ascii = false;
  bool m_passive = false;
  NetAddress m_address;
};

// One FTP control connection.
class StrellFtpBridge::FtpControl : public StrellComponent, public StrellFtpBridgeCommon {
 public:
  static constexpr uint64_t kMaxLine = 32768;
  static constexpr uint64_t kMaxQueuedLines = 10;
  // Failed PASS attempts before the connection is closed, and the pause
  // after each failure.
  static constexpr uint32_t kMaxPassFailures = 3;
  static constexpr uint64_t kPassFailureDelayMs = 1000;

  explicit FtpControl(const StrellFtpBridgeCommon& common);
  ~FtpControl() override;
  void Run() override;

  AutoInPort<QtError> m_readerError;
  AutoInPort<QtError> m_writerError;
  AutoInPort<QtBytes> m_ctrlIn;
  AutoInPort<QtEof> m_ctrlInEof;
  AutoInPort<QtError> m_channelError;
  AutoInPort<QtSshChannelOpenCfm> m_channelOpenCfm;
  AutoInPort<QtSshChannelOpenFailure> m_channelOpenFailure;
  AutoInPort<QtSshResponse> m_channelResponse;
  AutoInPort<QtSshResponseFailure> m_channelResponseFailure;
  AutoInPort<QtSshChannelEofEx> m_channelEof;
  AutoInPort<QtSshChannelCloseEx> m_channelClose;
  AutoInPort<QtSftpPacket> m_sftpReplies;
  AutoInPort<QtError> m_transferError;
  AutoInPort<QtAccepted> m_pasvAccepted;
  AutoInPort<QtError> m_pasvListenerError;
  AutoOutPort<QtBytes> m_ctrlOut;
  AutoOutPort<QtEof> m_ctrlOutEof;
  AutoOutPort<QtSftpPacket> m_sftpRequests;
  AutoOutPort<QtSftpPacket> m_transferSftpRequests;
  AutoOutPort<QtOutPort<QtSftpPacket>> m_transferReplyPorts;
  AutoOutPort<QtFtpBridgeAbort> m_transferAbort;
  AutoOutPort<QtEof> m_sessionEnd;

 private:
  using FtpLine = FtpBridgeText::FtpLine;

  void StartSession();
  void ServeCommands();
  bool Dispatch(const FtpLine& line);
  RefPtr<Quantum> WaitForQuantum(InPort* const* ins, uint64_t count);
  RefPtr<QtSftpPacket> WaitSftpReply();
  // Sends the request and returns its reply.
  RefPtr<QtSftpPacket> Request(uint8_t type, const RefPtr<QuantumS>& content);
  void CheckSftpChannel();
  void SendReply(uint32_t code, SeqPtr<char> text);
  void SendReply(const RefPtr<QtBytes>& line);
  void SendError(uint32_t code, const QtSftpPacket& reply, SeqPtr<char> prefix = "Server sent ");
  void CloseSession(int32_t reason, const SshClient::ErrorInfo& info);
  RefPtr<QtStr> RealPath(const RefPtr<QtStr>& path);
  RefPtr<QtStr> Resolve(SeqPtr<WCHAR> path) const;
  bool TransferRunning() const;

  void HandleUser();
  void HandlePass(const FtpLine& line);
  bool HandleQuit();
  void HandleFeat();
  void HandleOpts(const FtpLine& line);
  void HandleAbor();
  void HandleCwd(const FtpLine& line, bool xcwd);
  void ChangeDirectory(SeqPtr<WCHAR> path);
  void HandleRnfr(const FtpLine& line);
  void HandleRnto(const FtpLine& line);
  void HandleDele(const FtpLine& line);
  void HandleMkd(const FtpLine& line);
  void HandleRmd(const FtpLine& line);
  void HandleMdtm(const FtpLine& line);
  void HandleSize(const FtpLine& line);
  void HandleSite(const FtpLine& line);
  void HandleStru(const FtpLine& line);
  void HandleMode(const FtpLine& line);
  void HandleType(const FtpLine& line);
  bool HandlePasv(bool epsv);
  void HandlePort(const FtpLine& line);
  void HandleEprt(const FtpLine& line);
  void HandleRest(const FtpLine& line);
  bool HandleTransfer(SeqPtr<WCHAR> word, const FtpLine& line);
  bool ExitPassiveMode(const NetAddress& address, int32_t reason);
  bool PassiveInForce() const;
  void StartTransfer(const RefPtr<StrellFtpBridgeTransferInstr>& instr);
  basic_ncstring<char> CurrentDirText() const;

  NetAddress m_dataAddress;
  NetAddress m_pasvAddress;
  RefPtr<QtStr> m_currentDir;
  bool m_loggedIn = false;
  bool m_asciiType = false;
  uint64_t m_restartOffset = 0;
  RefPtr<QtStr> m_renameFrom;
  uint32_t m_passFailures = 0;
};

// One data transfer: LIST, NLST, RETR, STOR or APPE.
class StrellFtpBridge::FtpTransfer : public StrellComponent, public StrellFtpBridgeCommon {
 public:
  using Instr = StrellFtpBridgeTransferInstr;
  static constexpr uint64_t kOpenTimeoutMs = 10000;
  static constexpr uint64_t kWriterGraceMs = 1000;

  FtpTransfer(const StrellFtpBridgeCommon& common, const RefPtr<Instr>& instr);
  ~FtpTransfer() override;
  void Run() override;

  AutoInPort<QtError> m_readerError;
  AutoInPort<QtError> m_writerError;
  AutoInPort<QtBytes> m_dataIn;
  AutoInPort<QtEof> m_dataInEof;
  AutoInPort<QtFtpBridgeAbort> m_abort;
  AutoInPort<QtSftpPacket> m_sftpReplies;
  AutoInPort<QtAccepted> m_accepted;
  AutoInPort<QtSocket> m_socket;
  AutoInPort<QtError> m_openError;
  AutoOutPort<QtBytes> m_dataOut;
  AutoOutPort<QtEof> m_dataOutEof;
  AutoOutPort<QtBytes> m_ctrlOut;
  AutoOutPort<QtSftpPacket> m_sftpRequests;
  AutoOutPort<QtOutPort<QtSftpPacket>> m_replyPorts;

 private:
  struct FileMode {
    bool textMode = false;
    bool convert = false;
    uint64_t chunk = 0;
  };
  FileMode ModeOf() const;
  RefPtr<QtSocket> OpenDataConnection();
  void SetUpDataPath(const RefPtr<QtSocket>& socket);
  void Retr();
  void Stor();
  void List();
  void ListNames(const QtSftpNames& names, bool longForm, uint32_t linkDepth, uint64_t& readdirOutstanding,
                 std::vector<RefPtr<QtSftpPacket>>& replies);
  void Offer(const RefPtr<QtBytes>& data);
  void CheckAbort(bool connected);
  void CheckWriterError();
  void FinishSending();
  void LogPasvExited(int32_t reason);
  void LogDataClosed(int32_t reason, const SshClient::ErrorInfo& info);
  void Send(uint8_t type, const RefPtr<QuantumS>& content);
  RefPtr<QtSftpPacket> TakeReply();
  // Waits on the abort port, the listed ports and, where the writer
  // carries data, the writer's error port; then checks the abort and the
  // writer.
  void WaitAndCheck(InPort* extra, bool writer, OutPort* room = nullptr);
  [[noreturn]] void FailStatus(const QtSftpPacket& reply, SeqPtr<char> prefix);

  RefPtr<Instr> m_instr;
  NetAddress m_remoteAddress;
  NetAddress m_localAddress;
  bool m_connected = false;
};
