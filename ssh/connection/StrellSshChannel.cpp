/*
 * Holds a channel back until its set-up record has arrived, then lets the subclass run; the byte
 * counters are read through that same record.
 */
#include "ssh/connection/StrellSshChannel.h"

#include <typeinfo>

#include "framework/StrellCtlST.h"

StrellSshChannel::StrellSshChannel()
    : m_inSetup(this),
      m_inOpen(this),
      m_inOpenCfm(this),
      m_inOpenFailure(this),
      m_inData(this),
      m_inEof(this),
      m_inClose(this),
      m_inRequest(this),
      m_inResponse(this),
      m_outOpen(this),
      m_outOpenCfm(this),
      m_outOpenFailure(this),
      m_outData(this),
      m_outEof(this),
      m_outClose(this),
      m_outRequest(this),
      m_outResponse(this),
      m_outDebug(this),
      m_outOptions(this) {}

StrellSshChannel::~StrellSshChannel() { m_setup.Reset(); }

void StrellSshChannel::Run() {
  StrellCtlST* ctl = GetController();
  InPort* in = &m_inSetup;
  for (;;) {
    // The port is polled before waiting, since the record may already be there.
    if (RefPtr<QtSshChannelSetup> s = ctl->GetQuantum(&in, 1).DynCast<QtSshChannelSetup>()) {
      m_setup = s;
      break;
    }
    ctl->WaitInPort(&in, 1);
  }
  RunChannel();
}

// Zero before the set-up record arrives, and also when the record carries no statistics.
uint64_t StrellSshChannel::GetBytesReceived() const {
  return m_setup && m_setup->m_channelStats ? m_setup->m_channelStats->BytesReceived() : 0;
}

uint64_t StrellSshChannel::GetBytesSent() const {
  return m_setup && m_setup->m_channelStats ? m_setup->m_channelStats->BytesSent() : 0;
}

// Compares the exact dynamic type, so an object of a class derived from the close would not match.
bool IsQtSshChannelClose(const Quantum* q) { return q && typeid(*q) == typeid(QtSshChannelClose); }
