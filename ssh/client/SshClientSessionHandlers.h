// What the client session needs of the connection thread that runs it:
// the handler object that follows channel and user activity, the host-key
// decision callback, the client-session-id handler and the authentication
// support handed on to the user authentication. All are reference counted;
// the session calls them on the connection thread.
#pragma once

#include <cstdint>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "crypto/HostKeyToken.h"
#include "ssh/connection/SshClientAuthSupport.h"
#include "ssh/connection/StrellSshClientChannel.h"

namespace SshClient {

// Told by the client connection when its channels come and go.
class ChannelActivityHandler : public virtual RefCountable {
 public:
  // The number of open channels rose from 0 to 1.
  virtual void FirstChannelOpened() = 0;
  // The last channel closed; false lets the connection end.
  virtual bool ChannelsIdle(bool idleTimeoutExpired) = 0;
  // Milliseconds until an idle connection is looked at again; 0 for never.
  virtual uint32_t IdleDelay() = 0;
};

// Told when the user starts or stops using the connection (the tracker of
// every starter and manager reports to it).
using UserActivityHandler = ActivitySink;

// The connection thread's handler object: one object follows both.
class Handler : public ChannelActivityHandler, public UserActivityHandler {};

// Decides about a host key that no store, configured key or fingerprint
// accepts. Situation bits: 1 a store in use holds another key for the
// server, 2 no host-key store is in use. Returns 0 to reject, 2 to accept
// and save, anything else to accept for this connection only.
class HostKeyCallback : public virtual RefCountable {
 public:
  static constexpr uint32_t kStoreHoldsOtherKey = 1;
  static constexpr uint32_t kNoStore = 2;
  virtual int32_t Decide(bool jump, const RefPtr<SshKeys::HostKey>& key, uint32_t situation) = 0;
};

// Makes the text of the "client-session-id" global request and learns how
// the server answered.
class SessionIdHandler : public virtual RefCountable {
 public:
  // The identifier for the server, or false for none. May throw.
  virtual bool MakeSessionId(bool jump, SeqPtr<WCHAR> host, uint32_t port, basic_ncstring<WCHAR>& id) = 0;
  virtual void SessionIdResult(bool jump, bool success) = 0;
};

// What the user authentication gets besides the settings and the logger:
// the user-input handler and the stores of client keypairs outside the
// settings. Null members are not used.
class AuthSupport : public virtual RefCountable {
 public:
  RefPtr<UserInputHandler> m_inputHandler;
  RefPtr<KeypairSource> m_globalKeys;
  RefPtr<KeypairSource> m_profileKeys;
};

}  // namespace SshClient
