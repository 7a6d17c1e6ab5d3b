// StrellAuthAgentRequest: speaks the SSH agent protocol with an agent on
// this machine through an agent client of its own ("client"). It takes
// requests (RequestIdentities, SignRequest) as QtAuthAgentPacket, sends
// each, reads and checks the agent's reply and hands it on decoded, one
// request at a time; it ends when its request port has nothing more to
// give. An event delivered to the abandon port is looked at every 100 ms
// while it waits: once set (its caller stopped waiting) the request ends,
// so a hung agent never keeps it alive for good.
#pragma once

#include "framework/StrellComponent.h"
#include "framework/quanta/QtBytes.h"
#include "framework/QtHandle.h"
#include "ssh/messages/QtAuthAgentCtrl.h"
#include "ssh/messages/QtAuthAgentPacket.h"

class StrellAuthAgentRequest : public StrellComponent {
 public:
  StrellAuthAgentRequest();
  void Run() override;

  AutoInPort<QtAuthAgentCtrl> m_ctrlIn;
  AutoInPort<QtAuthAgentPacket> m_requestIn;
  AutoOutPort<QtAuthAgentPacket> m_replyOut;
  AutoInPort<QtHandle> m_abandonIn;

 private:
  // Waits for input on the ports; ends the request once the abandon event
  // is set.
  RefPtr<Quantum> WaitOrAbandon(InPort* const* ins, uint64_t count);
  RefPtr<QtHandle> m_abandon;

  AutoInPort<QtError> m_inError;
  AutoInPort<QtBytes> m_inData;
  AutoOutPort<QtBytes> m_outData;
};
