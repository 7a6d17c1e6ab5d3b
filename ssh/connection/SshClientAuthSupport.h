// What the client user authentication needs of the client around it: the
// connection settings it reads, the event objects it reports with and the
// logger that receives them, the user-input handler that supplies methods
// from user input, and the two sources of client keys outside the settings
// (a keypair store and the SSH agents).
//
// The settings and the events are the least the authentication reads and
// fills; the client's own settings and event texts complete them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/Oid.h"
#include "base/RefCountable.h"
#include "base/WException.h"
#include "base/basic_ncstring.h"
#include "crypto/Keypair.h"
#include "framework/quanta/QtError.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/messages/QtAuthAgentPacket.h"

namespace SshClient {

class AuthState;

// An error an event carries: none, the text of an exception, or a QtError.
struct ErrorInfo {
  enum Kind : uint32_t { kNone = 0, kSystemError = 1, kException = 2, kQuantum = 3 };

  ErrorInfo() = default;
  static ErrorInfo Text(SeqPtr<WCHAR> text) {
    ErrorInfo e;
    e.m_kind = kException;
    e.m_text = text;
    return e;
  }
  static ErrorInfo From(const WException& x) {
    ErrorInfo e = Text(x.GetDescription());
    if (dynamic_cast<const SystemError*>(&x)) e.m_kind = kSystemError;
    return e;
  }
  static ErrorInfo From(const RefPtr<QtError>& q) {
    ErrorInfo e;
    e.m_kind = kQuantum;
    e.m_error = q;
    return e;
  }
  // The English text; empty for none.
  ncwstring Describe() const;

  uint32_t m_kind = kNone;
  ncwstring m_text;
  RefPtr<QtError> m_error;
};

// One client event: its type code and whether it belongs to the connection
// to a jump proxy.
struct Log : public virtual RefCountable {
  ~Log() override = default;
  uint8_t m_type = 0;
  bool m_jumpProxy = false;
};

template <uint8_t N>
struct TypedLog : public virtual Log {
  static constexpr uint8_t kCode = N;
  TypedLog() { m_type = N; }
};

struct AuthLog : public virtual Log {
  ncwstring m_userName;
  RefPtr<Auth> m_method;
};

struct PkAgentLog : public virtual Log {
  uint8_t m_agent = 0;  // 0 OpenSSH agent, 1 PuTTY agent
};

struct BannerReceivedLog : TypedLog<35> {
  ncwstring m_message, m_language;
};
struct PkGlobalKeysListFailedLog : TypedLog<36> {
  ErrorInfo m_error;
};
struct PkProfileKeysListFailedLog : TypedLog<37> {
  ErrorInfo m_error;
};
struct PkAgentKeysListedLog : TypedLog<38>, PkAgentLog {
  uint32_t m_count = 0;
};
struct PkAgentKeysListFailedLog : TypedLog<39>, PkAgentLog {
  ErrorInfo m_error;
};
struct PkAgentKeyDecodeFailedLog : TypedLog<40>, PkAgentLog {
  uint32_t m_keyNr = 0;
  ncwstring m_format;
  ErrorInfo m_error;
};
struct PkKeysServerRejectedLog : TypedLog<41> {
  ncwstring m_algs;
};
struct GmicMechIgnoredLog : TypedLog<42> {
  RefPtr<Auth> m_method;
  bool m_known = false;
  Oid m_mechanism;
};
struct GmicMechNegotiatedLog : TypedLog<43> {
  RefPtr<Auth> m_method;
};
struct GmicDelegRejectedLog : TypedLog<44> {
  RefPtr<Auth> m_method;
};
struct PkSignFailedLog : TypedLog<45>, AuthLog {};
struct PkAgentSignedLog : TypedLog<46>, AuthLog {};
struct PkAgentSignFailedLog : TypedLog<47>, AuthLog {
  ErrorInfo m_error;
};
struct KbdiInfoRequestReceivedLog : TypedLog<48>, AuthLog {
  RefPtr<KbdiAuth::InfoRequest> m_request;
};
struct AuthAttemptStartedLog : TypedLog<49>, AuthLog {};
struct AuthAttemptFailedLog : TypedLog<50>, AuthLog {
  ErrorInfo m_error;
};
struct KbdiPwdAttemptAbortedLog : TypedLog<51>, AuthLog {
  int32_t m_reason = 0;
};
struct AuthFailureReceivedLog : TypedLog<52>, AuthLog {
  bool m_partialSuccess = false;
  ncwstring m_methodsRemaining, m_kbdiSubmethods, m_statusName, m_statusMessage;
};
struct PwdChangeRequestedLog : TypedLog<53>, AuthLog {
  ncwstring m_prompt, m_language;
};
struct PkAcceptedLog : TypedLog<54>, AuthLog {
  uint32_t m_flags = 0;  // 1 automatic key method, 2 passphrase needed and no user input
};
struct AuthCompletedLog : TypedLog<55>, AuthLog {
  std::vector<RefPtr<Auth>> m_succeededMethods;
};
struct AuthAbortedLog : TypedLog<56> {
  int32_t m_reason = 0;
  ncwstring m_userName;
};

class Logger : public virtual RefCountable {
 public:
  virtual void Log(const RefPtr<SshClient::Log>& event) = 0;
};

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

// The connection settings that the user authentication reads.
struct Settings : public virtual RefCountable {
  ncwstring m_host;
  uint16_t m_port = 0;
  bool m_hasEndpoint = false;
  std::optional<ncwstring> m_spn;
  std::optional<ncwstring> m_userName;
  // The methods to try, in order.
  std::vector<RefPtr<Auth>> m_authMethods;
  // The settings' own keypairs by slot number.
  std::map<uint32_t, RefPtr<SshKeys::Keypair>> m_keypairs;
  bool m_noGlobalKeys = false;
  bool m_noGlobalKeysForConnection = false;
  bool m_noProfileKeys = false;
  RefPtr<KeypairSource> m_globalKeys;
  RefPtr<KeypairSource> m_profileKeys;
  ncwstring m_profileName;
  // Null: no agent is asked.
  RefPtr<AgentRequest> m_agents;
};

// The agent error that is not reported when listing keys: the agent is not
// there (class 1 or code 9).
inline bool IsAgentAbsent(const QtError& e) { return uint32_t(e.m_cls) == 1 || e.m_code == 9; }

}  // namespace SshClient
