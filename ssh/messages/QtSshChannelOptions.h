// QtSshChannelOptions: how the connection layer treats one channel's outgoing
// requests, responses and data; a channel component sends it. The tunnel end
// points send ForTunnel(): requests and responses not kept in step with the
// channel's data.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshChannelOptions : public QuantumS {
  KRO_QUANTUM(QtSshChannelOptions, 0,
              (m_keepRequestsInSync, Bool, true),
              (m_keepResponsesInSync, Bool, true),
              (m_mergeDataPackets, Bool, true))
  QtSshChannelOptions() = default;
  static RefPtr<QtSshChannelOptions> ForTunnel() {
    RefPtr<QtSshChannelOptions> o(new QtSshChannelOptions);
    o->m_keepRequestsInSync = false;
    o->m_keepResponsesInSync = false;
    return o;
  }
};
