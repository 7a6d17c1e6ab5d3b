// The client's user-authentication events (type codes 35 to 57): the
// banner, listing and decoding client keys, the GSSAPI mechanism, signing,
// keyboard-interactive requests, attempts and their results, password
// change and elevation. Events hold references to the method objects of the
// attempt (SshClient::Auth and its classes); the texts look at the method's
// class and state.
#pragma once

#include <cstdint>
#include <vector>

#include "base/Oid.h"
#include "ssh/client/logs/SshClientLog.h"
#include "ssh/connection/SshClientAuth.h"

namespace SshClient {

#define KRO_SSH_AUTH_LOG_DESCRIBE basic_ncstring<WCHAR> Describe() const override

struct BannerReceivedLog : public TypedLog<35> {
  basic_ncstring<WCHAR> m_message;   // the banner as received
  basic_ncstring<WCHAR> m_language;  // not part of the text
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct PkGlobalKeysListFailedLog : public TypedLog<36> {
  ErrorInfo m_error;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct PkProfileKeysListFailedLog : public TypedLog<37>, public ProfileLog {
  ErrorInfo m_error;
  KRO_SSH_AUTH_LOG_DESCRIBE;  // the profile is required
};

struct PkAgentKeysListedLog : public TypedLog<38>, public PkAgentLog {
  uint32_t m_count = 0;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct PkAgentKeysListFailedLog : public TypedLog<39>, public PkAgentLog {
  ErrorInfo m_error;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct PkAgentKeyDecodeFailedLog : public TypedLog<40>, public PkAgentLog {
  uint32_t m_keyNr = 0;
  basic_ncstring<WCHAR> m_format;  // the recognised format, or empty
  ErrorInfo m_error;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct PkKeysServerRejectedLog : public TypedLog<41> {
  basic_ncstring<WCHAR> m_algs;  // comma-separated
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct GmicMechIgnoredLog : public TypedLog<42>, public GmicLog {
  int32_t m_reason = 0;  // 0 unrecognized, 1 unsupported
  Oid m_mechanism;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

// The mechanism is the one the referenced method negotiated.
struct GmicMechNegotiatedLog : public TypedLog<43>, public GmicLog {
  Oid m_negotiatedMech;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

// Never carries the jump prefix.
struct GmicDelegRejectedLog : public TypedLog<44>, public GmicLog {
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

// The events of one method (codes 45 to 48, 51, 53, 54) carry the method
// in their AuthLog base, as the attempts do.

struct PkSignFailedLog : public TypedLog<45>, public AuthLog {  // a keypair method
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct PkAgentSignedLog : public TypedLog<46>, public AuthLog {  // an agent method
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct PkAgentSignFailedLog : public TypedLog<47>, public AuthLog {  // an agent method
  ErrorInfo m_error;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct KbdiInfoRequestReceivedLog : public TypedLog<48>, public AuthLog {
  RefPtr<KbdiAuth::InfoRequest> m_request;
  ~KbdiInfoRequestReceivedLog() override;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct AuthAttemptStartedLog : public TypedLog<49>, public AuthLog {
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct AuthAttemptFailedLog : public TypedLog<50>, public AuthLog {
  ErrorInfo m_error;
  // The GSSAPI target name tried, when it was made from the host name
  // (empty otherwise): the one a user did not write and cannot guess.
  basic_ncstring<WCHAR> m_deducedTargetName;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct KbdiPwdAttemptAbortedLog : public TypedLog<51>, public AuthLog {
  int32_t m_reason = 0;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct AuthFailureReceivedLog : public TypedLog<52>, public AuthLog {
  bool m_partialSuccess = false;
  basic_ncstring<WCHAR> m_methodsRemaining;  // that can continue, comma-separated
  basic_ncstring<WCHAR> m_kbdiSubmethods;    // not part of the text
  basic_ncstring<WCHAR> m_statusName;        // the status text
  basic_ncstring<WCHAR> m_statusMessage;     // the message text
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct PwdChangeRequestedLog : public TypedLog<53>, public AuthLog {
  basic_ncstring<WCHAR> m_prompt;    // the server's request: not part of
  basic_ncstring<WCHAR> m_language;  // the text
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct PkAcceptedLog : public TypedLog<54>, public AuthLog {  // a keypair or an agent method
  static constexpr uint32_t kUnusablePassphraseProtected = 2;
  uint32_t m_flags = 0;  // 1 the automatic key method, 2 unusable: passphrase needed and no user input
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct AuthCompletedLog : public TypedLog<55>, public AuthLog {
  std::vector<RefPtr<Auth>> m_succeededMethods;  // not part of the text
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct AuthAbortedLog : public TypedLog<56> {
  int32_t m_reason = 0;  // 4: on the user's request
  basic_ncstring<WCHAR> m_userName;  // not part of the text
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct ElevatedLog : public TypedLog<57> {
  int32_t m_request = 0;  // 'y', 'n', or any other value for no preference
  bool m_elevated = false;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

#undef KRO_SSH_AUTH_LOG_DESCRIBE

// KP(m): the key's source word ("Profile", "Global", "Parameter") and slot.
basic_ncstring<WCHAR> DescribeKeypairSlot(const PkKeypairAuth& method);
// AG(m): "OpenSSH" or "PuTTY" and the key's index.
basic_ncstring<WCHAR> DescribeAgentKey(const PkAgentAuth& method);

}  // namespace SshClient
