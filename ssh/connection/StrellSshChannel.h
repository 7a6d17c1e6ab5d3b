// StrellSshChannel: the component base of every SSH channel. It declares the
// fixed ports through which the connection component and the channel talk,
// waits for the channel's set-up record (which the connection stores
// directly into m_inSetup, so it is the first input the channel sees),
// keeps it and hands over to the subclass's RunChannel.
#pragma once

#include <cstdint>

#include "framework/StrellComponent.h"
#include "framework/quanta/QtEof.h"
#include "ssh/messages/QtSshChannelClose.h"
#include "ssh/messages/QtSshChannelData.h"
#include "ssh/messages/QtSshChannelOpen.h"
#include "ssh/messages/QtSshChannelOpenCfm.h"
#include "ssh/messages/QtSshChannelOpenFailure.h"
#include "ssh/messages/QtSshChannelOptions.h"
#include "ssh/messages/QtSshChannelSetup.h"
#include "ssh/messages/QtSshDebug.h"
#include "ssh/messages/QtSshRequest.h"
#include "ssh/messages/QtSshResponse.h"

class StrellSshChannel : public StrellComponent {
 public:
  // The channel number reported before the set-up record has arrived.
  static constexpr uint32_t kNoChannelNr = 0xFEFEFEFE;

  StrellSshChannel();
  ~StrellSshChannel() override;

  // Waits for the set-up record, keeps it, runs the channel body.
  void Run() override;
  virtual void RunChannel() = 0;

  uint32_t GetChannelNr() const { return m_setup ? m_setup->m_channelNr : kNoChannelNr; }
  uint64_t GetBytesReceived() const;
  uint64_t GetBytesSent() const;

  AutoInPort<QtSshChannelSetup> m_inSetup;
  AutoInPort<QtSshChannelOpen> m_inOpen;
  AutoInPort<QtSshChannelOpenCfm> m_inOpenCfm;
  AutoInPort<QtSshChannelOpenFailure> m_inOpenFailure;
  AutoInPort<QtSshChannelData> m_inData;
  AutoInPort<QtEof> m_inEof;
  AutoInPort<QtSshChannelClose> m_inClose;
  AutoInPort<QtSshRequest> m_inRequest;
  AutoInPort<QtSshResponse> m_inResponse;

  AutoOutPort<QtSshChannelOpen> m_outOpen;
  AutoOutPort<QtSshChannelOpenCfm> m_outOpenCfm;
  AutoOutPort<QtSshChannelOpenFailure> m_outOpenFailure;
  AutoOutPort<QtSshChannelData> m_outData;
  AutoOutPort<QtEof> m_outEof;
  AutoOutPort<QtSshChannelClose> m_outClose;
  AutoOutPort<QtSshRequest> m_outRequest;
  AutoOutPort<QtSshResponse> m_outResponse;
  AutoOutPort<QtSshDebug> m_outDebug;
  AutoOutPort<QtSshChannelOptions> m_outOptions;

 protected:
  RefPtr<QtSshChannelSetup> m_setup;
};

// Whether the quantum is a channel close (for channels that read mixed
// quanta).
bool IsQtSshChannelClose(const Quantum* q);
