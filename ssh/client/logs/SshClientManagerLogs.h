// The event families of four client managers: the public-key subsystem
// client (SshClient::Spks), the FTP-to-SFTP bridge (SshClient::FtpBridge),
// the terminal channel client (SshClient::Terminal) and the remote-desktop
// channel client (SshClient::Pxr). Each family has a base of its own with a
// type code and no time or jump flag; the terminal and remote-desktop texts
// can leave out the channel number. In this process these managers receive
// no request, so none of these events arises at run time; the families and
// their texts are complete all the same. The FTP bridge's settings password
// check lives here as well.
#pragma once

#include <cstdint>

#include "base/RefCountable.h"
#include "base/basic_ncstring.h"
#include "crypto/BusyBeaver.h"
#include "net/NetAddress.h"
#include "ssh/client/SshClientErrorInfo.h"

namespace SshClient {

namespace Spks {

struct Log : public RefCountable {
  virtual basic_ncstring<WCHAR> Describe() const = 0;
  uint8_t m_type = 0;
};

template <uint8_t N>
struct TypedLog : public virtual Log {
  static constexpr uint8_t kType = N;
  TypedLog() { m_type = N; }
};

struct ChannelOpenFailedLog : public TypedLog<0> {
  ErrorInfo m_errorInfo;
  basic_ncstring<WCHAR> Describe() const override;
};
struct ChannelOpenedLog : public TypedLog<1> {
  basic_ncstring<WCHAR> Describe() const override;
};
struct PkRequestSucceededLog : public TypedLog<2> {
  basic_ncstring<WCHAR> Describe() const override;
};
struct VersionReceivedLog : public TypedLog<3> {
  uint32_t m_version = 0;
  basic_ncstring<WCHAR> Describe() const override;
};
struct ChannelClosedLog : public TypedLog<4> {
  uint32_t m_closeReason = 0;
  ErrorInfo m_errorInfo;
  uint32_t m_version = 0;  // the server's version, where the reason has one; not in the text
  basic_ncstring<WCHAR> Describe() const override;
};

}  // namespace Spks

namespace FtpBridge {

struct Log : public RefCountable {
  // The bridge's control connection as the texts name it.
  struct Ctrl : public RefCountable {
    NetAddress m_clientAddress;
    // The accepted connection's own end; empty when the system could not
    // tell it. Not part of any text.
    NetAddress m_localAddress;
    // The listener's configured address; the port may be 0.
    NetAddress m_listenAddress;
  };

  virtual basic_ncstring<WCHAR> Describe() const = 0;
  uint8_t m_type = 0;
  RefPtr<Ctrl> m_ctrl;
};

template <uint8_t N>
struct TypedLog : public virtual Log {
  static constexpr uint8_t kType = N;
  TypedLog() { m_type = N; }
};

struct FtpPasvLog : public virtual Log {
  NetAddress m_pasvAddress;
};
struct FtpDataRemoteLog : public virtual Log {
  NetAddress m_remoteAddress;
};
struct FtpDataLog : public FtpDataRemoteLog {
  NetAddress m_localAddress;  // not part of any text
};

struct FtpCtrlAcceptedLog : public TypedLog<0> {
  basic_ncstring<WCHAR> Describe() const override;
};
struct SftpChnlOpenedLog : public TypedLog<1> {
  basic_ncstring<WCHAR> Describe() const override;
};
struct SftpChnlReqSucceededLog : public TypedLog<2> {
  basic_ncstring<WCHAR> Describe() const override;
};
struct SftpVerNegotiatedLog : public TypedLog<3> {
  uint32_t m_version = 0;
  basic_ncstring<WCHAR> Describe() const override;
};
struct FtpPasvEnteredLog : public TypedLog<4>, public FtpPasvLog {
  basic_ncstring<WCHAR> Describe() const override;
};
struct FtpPasvEnterFailedLog : public TypedLog<5>, public FtpPasvLog {
  ErrorInfo m_errorInfo;
  basic_ncstring<WCHAR> Describe() const override;
};
struct FtpPasvExitedLog : public TypedLog<6>, public FtpPasvLog {
  int32_t m_exitReason = 0;
  basic_ncstring<WCHAR> Describe() const override;
};
struct FtpDataAcceptedLog : public TypedLog<7>, public FtpPasvLog, public FtpDataLog {
  basic_ncstring<WCHAR> Describe() const override;
};
struct FtpDataAcceptFailedLog : public TypedLog<8>, public FtpPasvLog {
  ErrorInfo m_errorInfo;
  basic_ncstring<WCHAR> Describe() const override;
};
struct FtpDataConnectedLog : public TypedLog<9>, public FtpDataLog {
  basic_ncstring<WCHAR> Describe() const override;
};
struct FtpDataConnectFailedLog : public TypedLog<10>, public FtpDataRemoteLog {
  ErrorInfo m_errorInfo;
  basic_ncstring<WCHAR> Describe() const override;
};
struct FtpDataClosedLog : public TypedLog<11>, public FtpPasvLog, public FtpDataLog {
  int32_t m_closeReason = 0;
  ErrorInfo m_errorInfo;
  basic_ncstring<WCHAR> Describe() const override;
};
struct FtpCtrlClosedLog : public TypedLog<12> {
  int32_t m_closeReason = 0;
  ErrorInfo m_errorInfo;
  basic_ncstring<WCHAR> Describe() const override;
};
// A PASS that did not match the bridge's password; m_attempt counts the
// failures of the connection from 1.
struct FtpLoginFailedLog : public TypedLog<13> {
  uint32_t m_attempt = 0;
  basic_ncstring<WCHAR> Describe() const override;
};
// A data connection to the passive listener from another address than the
// control connection's client; it was closed.
struct FtpDataRefusedLog : public TypedLog<14>, public FtpPasvLog, public FtpDataRemoteLog {
  basic_ncstring<WCHAR> Describe() const override;
};

// The settings password of the bridge: a digest kept one-way, with the
// bridge's own pepper.
class SettingsPassword : public IrreversiblePassword {
 public:
  const unsigned char* GetPepper() const override;
  // Whether the candidate matches the stored digest (0, 36 or 40 bytes;
  // any other length never matches and converts nothing). The candidate is
  // folded (digits, precomposed characters, compatibility forms) and
  // compared as UTF-8; a candidate that cannot be converted throws
  // W2NException.
  static bool Verify(SeqPtr<unsigned char> storedDigest, SeqPtr<WCHAR> candidate);
};

}  // namespace FtpBridge

// The terminal and remote-desktop families render their channel as
// "Terminal channel 3" or, when asked to omit the number, "Terminal
// channel".
namespace Terminal {

struct Log : public RefCountable {
  virtual basic_ncstring<WCHAR> Describe(bool omitChannel) const = 0;
  uint8_t m_type = 0;
  uint32_t m_channel = 0;
  // The channel's settings record (SshClient::Terminal::Settings).
  RefPtr<RefCountable> m_settings;
};

template <uint8_t N>
struct TypedLog : public virtual Log {
  static constexpr uint8_t kType = N;
  TypedLog() { m_type = N; }
};

struct EnvRequestLog : public virtual Log {
  uint64_t m_index = 0;          // the variable's place in the settings
  basic_ncstring<WCHAR> m_name;  // the environment variable
  basic_ncstring<WCHAR> m_value;
};

struct ChannelOpenFailedLog : public TypedLog<0> {
  ErrorInfo m_error;
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct ChannelOpenedLog : public TypedLog<1> {
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct TrtermRequestSucceededLog : public TypedLog<2> {
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct TrtermRequestFailedLog : public TypedLog<3> {
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct PtyRequestSucceededLog : public TypedLog<4> {
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct AuthAgentRequestSucceededLog : public TypedLog<5> {
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct AuthAgentRequestFailedLog : public TypedLog<6> {
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct X11RequestSucceededLog : public TypedLog<7> {
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct X11RequestFailedLog : public TypedLog<8> {
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct EnvRequestSucceededLog : public TypedLog<9>, public EnvRequestLog {
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct EnvRequestFailedLog : public TypedLog<10>, public EnvRequestLog {
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct ShellRequestSucceededLog : public TypedLog<11> {
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct ExecRequestSucceededLog : public TypedLog<12> {
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct TerminalLaunchedLog : public TypedLog<13> {
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct TerminalErrorLog : public TypedLog<14> {
  basic_ncstring<WCHAR> m_message;
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct TerminalWarningLog : public TypedLog<15> {
  basic_ncstring<WCHAR> m_message;
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct TerminalInfoLog : public TypedLog<16> {
  basic_ncstring<WCHAR> m_message;
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct ChannelEofReceivedLog : public TypedLog<17> {
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct ExitStatusReceivedLog : public TypedLog<18> {
  uint32_t m_exitCode = 0;
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct ExitSignalReceivedLog : public TypedLog<19> {
  basic_ncstring<WCHAR> m_signal;
  bool m_coreDumped = false;
  basic_ncstring<WCHAR> m_errorMessage;
  basic_ncstring<WCHAR> m_languageTag;
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct ChannelClosedLog : public TypedLog<20> {
  int32_t m_reason = 0;
  ErrorInfo m_error;
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};

}  // namespace Terminal

namespace Pxr {

struct Log : public RefCountable {
  virtual basic_ncstring<WCHAR> Describe(bool omitChannel) const = 0;
  uint8_t m_type = 0;
  uint32_t m_channel = 0;
};

template <uint8_t N>
struct TypedLog : public virtual Log {
  static constexpr uint8_t kType = N;
  TypedLog() { m_type = N; }
};

struct ChannelOpenFailedLog : public TypedLog<0> {
  ErrorInfo m_error;
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct ChannelOpenedLog : public TypedLog<1> {
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct ClientVersionReceivedLog : public TypedLog<2> {
  basic_ncstring<WCHAR> m_version;
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct ClientLaunchedLog : public TypedLog<3> {
  basic_ncstring<WCHAR> m_version;
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};
struct ChannelClosedLog : public TypedLog<4> {
  int32_t m_reason = 0;
  ErrorInfo m_error;
  basic_ncstring<WCHAR> m_version;  // empty when the version was not taken
  basic_ncstring<WCHAR> Describe(bool omitChannel) const override;
};

}  // namespace Pxr

}  // namespace SshClient
