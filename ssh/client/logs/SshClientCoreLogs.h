// The client's events of the connection, the transport and key exchange,
// the client session ID and the channels (type codes 0 to 22, 58 to 60 and
// 73 to 75). Each class adds its own fields to its TypedLog<N> and
// intermediate base; Describe renders the English text.
#pragma once

#include <cstdint>

#include "ssh/client/SshClientSettings.h"
#include "ssh/client/logs/SshClientLog.h"

class QtSshKexGssError;

namespace SshClient {



#define KRO_SSH_CLIENT_LOG_DESCRIBE basic_ncstring<WCHAR> Describe() const override

struct ConnectionStartedLog : public TypedLog<0> {
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct ConnectionStoppedLog : public TypedLog<1> {
  bool m_withError = false;
  ErrorInfo m_error;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

// Never carries the jump prefix.
struct UnsupportedAlgsIgnoredLog : public TypedLog<2> {
  int32_t m_algKind = 0;  // 0 key exchange ... 4 compression
  basic_ncstring<WCHAR> m_algs;           // the ignored names, comma-separated
  basic_ncstring<WCHAR> m_remainingAlgs;  // the list that is left
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct PortDeductionAbortedLog : public TypedLog<3> {
  int32_t m_reason = 0;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

// Without a profile: the global proxy settings.
struct ProxySettingsFailedLog : public TypedLog<4> {
  RefPtrConst<QtStr> m_profile;
  ErrorInfo m_error;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct JumpProfileLoadFailedLog : public TypedLog<5> {
  RefPtrConst<QtStr> m_profile;  // required
  ErrorInfo m_error;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

// A message from loading the jump proxy's profile; the message renders its
// own text.
struct JumpProfileLoadWarningLog : public TypedLog<6> {
  RefPtrConst<QtStr> m_profile;
  RefPtrConst<Settings::Message> m_warning;
  ~JumpProfileLoadWarningLog() override;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct JumpProfileLoadedLog : public TypedLog<7> {
  RefPtrConst<QtStr> m_profile;  // required
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct ConnectStartedLog : public TypedLog<8>, public ConnectLog {
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct ConnectFailedLog : public TypedLog<9>, public ConnectLog {
  ErrorInfo m_error;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct ConnectedLog : public TypedLog<10>, public ConnectLog {
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct ConnectAbortedLog : public TypedLog<11>, public ConnectLog {
  int32_t m_reason = 0;  // 0 user request
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct VersionReceivedLog : public TypedLog<12> {
  basic_ncstring<WCHAR> m_serverVersion;  // as received
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct UnimplementedReceivedLog : public TypedLog<13> {
  uint32_t m_seqNo = 0;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct DebugReceivedLog : public TypedLog<14> {
  bool m_alwaysDisplay = false;
  basic_ncstring<WCHAR> m_message;  // as received
  basic_ncstring<WCHAR> m_language;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct XeAddInfoLog : public TypedLog<15> {
  uint32_t m_step = 0;  // 1 DH agreement, 2 ECDH agreement
  bool m_success = false;
  basic_ncstring<WCHAR> m_message;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct KexGssAlgsIgnoredLog : public TypedLog<16> {
  int32_t m_reason = 0;
  basic_ncstring<WCHAR> m_servicePrincipalName;
  ErrorInfo m_error;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct KexStartedLog : public TypedLog<17>, public KexLog {
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct KexDoneLog : public TypedLog<18>, public KexNegAlgs, public KexLog {
  bool m_changed = false;  // something but the host-key algorithm differs from the last exchange
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct KexGssErrorReceivedLog : public TypedLog<19> {
  RefPtrConst<QtSshKexGssError> m_error;
  ~KexGssErrorReceivedLog() override;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct NewCompressLog : public TypedLog<20>, public NegComprAlgs {
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct ExtensionsLog : public TypedLog<21> {
  bool m_enabled = false;
  basic_ncstring<WCHAR> m_value;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct DisconnectedLog : public TypedLog<22> {
  int32_t m_reason = 0;  // 0 internal logic, 1 user request, 2 aborting
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct SessionIdMakeFailedLog : public TypedLog<58> {
  ErrorInfo m_error;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct SessionIdRequestSentLog : public TypedLog<59> {
  basic_ncstring<WCHAR> m_sessionId;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct SessionIdReponseReceivedLog : public TypedLog<60> {
  bool m_accepted = false;
  uint8_t m_replyCode = 0;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct ChannelOpenedLog : public TypedLog<73> {
  uint32_t m_channel = 0;
  basic_ncstring<WCHAR> m_channelType;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct ChannelClosedLog : public TypedLog<74> {
  uint32_t m_channel = 0;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

struct DebugFileOpenFailedLog : public TypedLog<75> {
  ErrorInfo m_error;
  KRO_SSH_CLIENT_LOG_DESCRIBE;
};

#undef KRO_SSH_CLIENT_LOG_DESCRIBE

}  // namespace SshClient
