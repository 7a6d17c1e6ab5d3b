// StrellAuthAgentRequest: speaks the SSH agent protocol with an agent on
// this machine through an agent client of its own ("client"). It takes
// requests (RequestIdentities, SignRequest) as QtAuthAgentPacket, sends
// each, reads and checks the agent's reply and hands it on decoded, one
// request at a time; it ends when its request port has nothing more to
// give. A trigger on the abandon port ends it at once (its caller stopped
// waiting), so a hung agent never keeps it alive for good.
#pragma once

#include "framework/StrellComponent.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtTrigger.h"
#include "ssh/messages/QtAuthAgentCtrl.h"
#include "ssh/messages/QtAuthAgentPacket.h"

class StrellAuthAgentRequest : public StrellComponent {
 public:
  StrellAuthAgentRequest();
  void Run() override;

  AutoInPort<QtAuthAgentCtrl> m_ctrlIn;
  AutoInPort<QtAuthAgentPacket> m_requestIn;
  AutoOutPort<QtAuthAgentPacket> m_replyOut;
  AutoInPort<QtTrigger> m_abandonIn;

 private:
  AutoInPort<QtError> m_inError;
  AutoInPort<QtBytes> m_inData;
  AutoOutPort<QtBytes> m_outData;
};
