// What the client user authentication needs of the client around it
// beyond the settings and the event base: the authentication events it
// reports, the user-input handler that supplies methods from user input,
// and the stores of client keypairs outside the settings.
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
#include "ssh/client/logs/SshClientAuthLogs.h"
#include "ssh/client/logs/SshClientLog.h"
#include "ssh/connection/SshClientAuth.h"
#include "ssh/messages/QtAuthAgentPacket.h"

namespace SshClient {

class AuthState;

// An error of an event given as its text.
ErrorInfo ErrorText(SeqPtr<WCHAR> text);
ErrorInfo ErrorOf(const WException& x);
ErrorInfo ErrorOf(const RefPtr<QtError>& q);

// The authentication events it reports (codes 35 to 57) are those of
// ssh/client/logs/SshClientAuthLogs.h.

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

// The agent error that is not reported when listing keys: the agent is not
// there (class 1 or code 9).
inline bool IsAgentAbsent(const QtError& e) { return uint32_t(e.m_cls) == 1 || e.m_code == 9; }

}  // namespace SshClient
