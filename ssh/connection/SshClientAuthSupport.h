// What the client user authentication needs of the client around it
// beyond the settings and the event base: the authentication events it
// reports, the user-input handler that supplies methods from user input,
// and the two sources of client keys outside the settings (a keypair store
// and the SSH agents).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/Oid.h"
#include "base/RefCountable.h"
#include "base/WException.h"
#include "base/basic_ncstring.h"
#include "crypto/Keypair.h"
#include "framework/quanta/QtError.h"
#include "ssh/client/SshClientErrorInfo.h"
#include "ssh/client/SshClientSettings.h"
#include "ssh/client/logs/SshClientLog.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/messages/QtAuthAgentPacket.h"

namespace SshClient {

class AuthState;

// An error of an event given as its text.
ErrorInfo ErrorText(SeqPtr<WCHAR> text);
ErrorInfo ErrorOf(const WException& x);
ErrorInfo ErrorOf(const RefPtr<QtError>& q);

// The authentication events (codes 35 to 56). Their texts are rendered by
// the client's event texts; until those are in, Describe names the event.
#define KRO_AUTH_EVENT_DESCRIBE(name) \
  basic_ncstring<WCHAR> Describe() const override { return JumpPrefixed(*this, u"" name); }

struct BannerReceivedLog : TypedLog<35> {
  KRO_AUTH_EVENT_DESCRIBE("Authentication banner received.")
  ncwstring m_message, m_language;
};
struct PkGlobalKeysListFailedLog : TypedLog<36> {
  KRO_AUTH_EVENT_DESCRIBE("Listing the global keypairs failed.")
  ErrorInfo m_error;
};
struct PkProfileKeysListFailedLog : TypedLog<37> {
  KRO_AUTH_EVENT_DESCRIBE("Listing the profile's keypairs failed.")
  ErrorInfo m_error;
};
struct PkAgentKeysListedLog : TypedLog<38>, PkAgentLog {
  KRO_AUTH_EVENT_DESCRIBE("SSH agent keys listed.")
  uint32_t m_count = 0;
};
struct PkAgentKeysListFailedLog : TypedLog<39>, PkAgentLog {
  KRO_AUTH_EVENT_DESCRIBE("Listing SSH agent keys failed.")
  ErrorInfo m_error;
};
struct PkAgentKeyDecodeFailedLog : TypedLog<40>, PkAgentLog {
  KRO_AUTH_EVENT_DESCRIBE("An SSH agent key could not be decoded.")
  uint32_t m_keyNr = 0;
  ncwstring m_format;
  ErrorInfo m_error;
};
struct PkKeysServerRejectedLog : TypedLog<41> {
  KRO_AUTH_EVENT_DESCRIBE("Client keys skipped: the server accepts none of their signature algorithms.")
  ncwstring m_algs;
};
struct GmicMechIgnoredLog : TypedLog<42>, GmicLog {
  KRO_AUTH_EVENT_DESCRIBE("GSSAPI mechanism ignored.")
  bool m_known = false;
  Oid m_mechanism;
};
struct GmicMechNegotiatedLog : TypedLog<43>, GmicLog {
  KRO_AUTH_EVENT_DESCRIBE("GSSAPI mechanism negotiated.")
};
struct GmicDelegRejectedLog : TypedLog<44>, GmicLog {
  KRO_AUTH_EVENT_DESCRIBE("GSSAPI credential delegation was not granted.")
};
struct PkSignFailedLog : TypedLog<45>, AuthLog {
  KRO_AUTH_EVENT_DESCRIBE("The private key is not available for signing.")
};
struct PkAgentSignedLog : TypedLog<46>, AuthLog {
  KRO_AUTH_EVENT_DESCRIBE("The SSH agent signed the request.")
};
struct PkAgentSignFailedLog : TypedLog<47>, AuthLog {
  KRO_AUTH_EVENT_DESCRIBE("The SSH agent did not sign the request.")
  ErrorInfo m_error;
};
struct KbdiInfoRequestReceivedLog : TypedLog<48>, AuthLog {
  KRO_AUTH_EVENT_DESCRIBE("Keyboard-interactive info request received.")
  RefPtr<KbdiAuth::InfoRequest> m_request;
};
struct AuthAttemptStartedLog : TypedLog<49>, AuthLog {
  KRO_AUTH_EVENT_DESCRIBE("Authentication attempt started.")
};
struct AuthAttemptFailedLog : TypedLog<50>, AuthLog {
  KRO_AUTH_EVENT_DESCRIBE("Authentication attempt failed.")
  ErrorInfo m_error;
};
struct KbdiPwdAttemptAbortedLog : TypedLog<51>, AuthLog {
  KRO_AUTH_EVENT_DESCRIBE("Sending the password by keyboard-interactive was given up.")
  int32_t m_reason = 0;
};
struct AuthFailureReceivedLog : TypedLog<52>, AuthLog {
  KRO_AUTH_EVENT_DESCRIBE("Authentication failure received.")
  bool m_partialSuccess = false;
  ncwstring m_methodsRemaining, m_kbdiSubmethods, m_statusName, m_statusMessage;
};
struct PwdChangeRequestedLog : TypedLog<53>, AuthLog {
  KRO_AUTH_EVENT_DESCRIBE("The server requests a password change.")
  ncwstring m_prompt, m_language;
};
struct PkAcceptedLog : TypedLog<54>, AuthLog {
  KRO_AUTH_EVENT_DESCRIBE("The server accepts the public key.")
  uint32_t m_flags = 0;  // 1 automatic key method, 2 passphrase needed and no user input
};
struct AuthCompletedLog : TypedLog<55>, AuthLog {
  KRO_AUTH_EVENT_DESCRIBE("Authentication completed.")
  std::vector<RefPtr<Auth>> m_succeededMethods;
};
struct AuthAbortedLog : TypedLog<56> {
  KRO_AUTH_EVENT_DESCRIBE("Authentication aborted.")
  int32_t m_reason = 0;
  ncwstring m_userName;
};

#undef KRO_AUTH_EVENT_DESCRIBE

// Supplies a method built from user input, or null when the user gave
// nothing; it may ask the state what is wanted.
class UserInputHandler : public virtual RefCountable {
 public:
  virtual RefPtr<Auth> RequestAuth(bool jumpProxy, AuthState& state) = 0;
};

// A store of client keypairs by slot number. Entries without a verified
// keypair are not listed; failures throw.
class KeypairSource : public virtual RefCountable {
 public:
  virtual std::map<uint32_t, RefPtr<SshKeys::Keypair>> ListKeypairs() = 0;
};

// One request to an SSH agent (kind 0 OpenSSH, 1 PuTTY). The answer is a
// QtAuthAgentPacket, or a QtError when the agent could not be asked; null
// when no answer came within the time.
class AgentRequest : public virtual RefCountable {
 public:
  virtual RefPtr<Quantum> Exchange(uint32_t agentKind, const RefPtr<QtAuthAgentPacket>& request,
                                   uint32_t timeoutMs) = 0;
};

// The agent error that is not reported when listing keys: the agent is not
// there (class 1 or code 9).
inline bool IsAgentAbsent(const QtError& e) { return uint32_t(e.m_cls) == 1 || e.m_code == 9; }

}  // namespace SshClient
