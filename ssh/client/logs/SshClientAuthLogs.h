// The client's user-authentication events (type codes 35 to 57): the
// banner, listing and decoding client keys, the GSSAPI mechanism, signing,
// keyboard-interactive requests, attempts and their results, password
// change and elevation. Events hold references to the method objects of the
// attempt (SshClient::Auth and its classes); the texts look at the method's
// class and state.
#pragma once

#include <cstdint>

#include "base/Oid.h"
#include "ssh/client/logs/SshClientLog.h"
#include "ssh/connection/SshClientAuth.h"

namespace SshClient {

#define KRO_SSH_AUTH_LOG_DESCRIBE basic_ncstring<WCHAR> Describe() const override

struct BannerReceivedLog : public TypedLog<35> {
  basic_ncstring<WCHAR> m_banner;    // as received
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
  uint32_t m_keyIndex = 0;
  const WCHAR* m_format = nullptr;  // the recognised format (a static text), or null
  ErrorInfo m_error;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct PkKeysServerRejectedLog : public TypedLog<41> {
  basic_ncstring<WCHAR> m_algs;  // comma-separated
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct GmicMechIgnoredLog : public TypedLog<42>, public GmicLog {
  int32_t m_reason = 0;  // 0 unrecognized, 1 unsupported
  Oid m_mech;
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

struct PkSignFailedLog : public TypedLog<45> {
  RefPtr<PkKeypairAuth> m_method;
  ~PkSignFailedLog() override;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct PkAgentSignedLog : public TypedLog<46> {
  RefPtr<PkAgentAuth> m_method;
  ~PkAgentSignedLog() override;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct PkAgentSignFailedLog : public TypedLog<47> {
  RefPtr<PkAgentAuth> m_method;
  ErrorInfo m_error;
  ~PkAgentSignFailedLog() override;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct KbdiInfoRequestReceivedLog : public TypedLog<48> {
  RefPtr<Auth> m_method;
  RefPtr<KbdiAuth::InfoRequest> m_request;
  ~KbdiInfoRequestReceivedLog() override;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct AuthAttemptStartedLog : public TypedLog<49>, public AuthLog {
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct AuthAttemptFailedLog : public TypedLog<50>, public AuthLog {
  ErrorInfo m_error;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct KbdiPwdAttemptAbortedLog : public TypedLog<51> {
  int32_t m_reason = 0;
  basic_ncstring<WCHAR> m_text;  // not part of the text
  uint32_t m_number = 0;         // not part of the text
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct AuthFailureReceivedLog : public TypedLog<52>, public AuthLog {
  bool m_partialSuccess = false;
  basic_ncstring<WCHAR> m_methods;  // that can continue, comma-separated
  basic_ncstring<WCHAR> m_extra;    // not part of the text
  basic_ncstring<WCHAR> m_status;
  basic_ncstring<WCHAR> m_message;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct PwdChangeRequestedLog : public TypedLog<53> {
  basic_ncstring<WCHAR> m_prompt;  // the server's request: none of it is
  basic_ncstring<WCHAR> m_language;  // part of the text
  basic_ncstring<WCHAR> m_other;
  RefPtr<PwdAuth::ChangeRequest> m_request;
  ~PwdChangeRequestedLog() override;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct PkAcceptedLog : public TypedLog<54> {
  static constexpr uint32_t kUnusablePassphraseProtected = 2;
  basic_ncstring<WCHAR> m_text;  // not part of the text
  RefPtr<PkBaseAuth> m_method;   // a keypair or an agent method
  uint32_t m_flags = 0;
  ~PkAcceptedLog() override;
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct AuthCompletedLog : public TypedLog<55>, public AuthLog {
  KRO_SSH_AUTH_LOG_DESCRIBE;
};

struct AuthAbortedLog : public TypedLog<56> {
  int32_t m_reason = 0;  // 4: on the user's request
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
