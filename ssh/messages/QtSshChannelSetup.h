// QtSshChannelSetup: the first input of a channel component that the
// connection layer has just created: the channel's local number, its byte
// counters (shared with the connection layer), the server's version text as
// received and the client session's lifeline. Counters and lifeline never
// travel.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtError.h"
#include "ssh/messages/SshConnectionInterfaces.h"
#include "ssh/messages/SshWire.h"

class QtSshChannelSetup : public QuantumS {
  KRO_QUANTUM(QtSshChannelSetup, 0,
              (m_channelNr, Word32),
              (m_channelStats, ssh::Object<SshChannelStats>),
              (m_remoteVersionUnsanitized, ssh::Text),
              (m_outLifeline, Local<QtOutPort<QtError>>))
  QtSshChannelSetup() = default;
};
