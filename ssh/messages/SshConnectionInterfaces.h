// The connection layer's interfaces that the connection messages carry as
// object references (never serialised, emptied by Decode, dumped "present"
// or "absent"): a channel's byte counters and the three factories with
// which other components tell the connection layer what to create.
#pragma once

#include <cstdint>

#include "base/RefCountable.h"
#include "base/OwnPtr.h"
#include "framework/StrellComponent.h"

class QtSshChannelOpen;
class QtSshRequest;

// The byte counters of one channel, shared by the connection layer (which
// counts) and the channel's set-up record.
class SshChannelStats : public virtual RefCountable {
 public:
  virtual uint64_t BytesReceived() const = 0;
  virtual uint64_t BytesSent() const = 0;
};

// Creates the component of a channel that this side opens.
class SshLocalChannelFactory : public virtual RefCountable {
 public:
  virtual OwnPtr<StrellComponent> CreateChannel() = 0;
};

// Handlers of global requests from the server: whether the factory handles
// the request, and the handler component that receives it.
class SshRequestHandlerFactory : public virtual RefCountable {
 public:
  virtual bool HandlesRequest(const QtSshRequest& request) const = 0;
  virtual OwnPtr<StrellComponent> CreateHandler() = 0;
};

// Channels that the server opens: whether the factory handles the open, and
// the channel component that answers it.
class SshRemoteChannelFactory : public virtual RefCountable {
 public:
  virtual bool HandlesOpen(const QtSshChannelOpen& open) const = 0;
  virtual OwnPtr<StrellComponent> CreateChannel() = 0;
};
