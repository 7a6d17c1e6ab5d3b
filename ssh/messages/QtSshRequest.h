// QtSshRequest: one global or channel request: its name, whether the sender
// wants a reply, and the request-specific data in SSH wire form (the bytes
// after the want-reply field).
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshRequest : public QuantumS {
  KRO_QUANTUM(QtSshRequest, 0,
              (m_name, ssh::Text),
              (m_wantReply, Bool),
              (m_data, ssh::Bytes))
  QtSshRequest() = default;
  // A request that wants a reply; one that does not is filled member by
  // member.
  QtSshRequest(const RefPtrConst<QtStr>& name, const RefPtrConst<QtBytes>& data)
      : m_name(name), m_wantReply(true), m_data(data) {}
};
