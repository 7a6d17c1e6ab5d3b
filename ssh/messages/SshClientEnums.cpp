/*
 * Holds the hand-written text table of the agent protocol's message numbers and the two functions
 * that render agent values as text.
 */
#include "ssh/messages/SshClientEnums.h"

const EnumText& EnumTextOf(AuthAgentPacket) {
  // A new enumerator must be added here by hand; until then it dumps like the gap at 24, as
  // "AuthAgentPacket.24".
  static constexpr EnumName kNames[] = {
      {5, u"AuthAgentPacket.Failure"},
      {6, u"AuthAgentPacket.Success"},
      {11, u"AuthAgentPacket.RequestIdentities"},
      {12, u"AuthAgentPacket.IdentitiesAnswer"},
      {13, u"AuthAgentPacket.SignRequest"},
      {14, u"AuthAgentPacket.SignResponse"},
      {17, u"AuthAgentPacket.AddIdenitity"},
      {18, u"AuthAgentPacket.RemoveIdentity"},
      {19, u"AuthAgentPacket.RemoveAllIdentities"},
      {20, u"AuthAgentPacket.AddSmartCardKey"},
      {21, u"AuthAgentPacket.RemoveSmartCardKey"},
      {22, u"AuthAgentPacket.Lock"},
      {23, u"AuthAgentPacket.Unlock"},
      {25, u"AuthAgentPacket.AddIdConstrained"},
      {26, u"AuthAgentPacket.AddSmartCardKeyConstrained"},
  };
  // Static, as is kNames, because the caller receives a reference that must outlive the call.
  static constexpr EnumText kText(u"AuthAgentPacket", kNames);
  return kText;
}

ncwstring DescribeAuthAgentType(uint32_t v) { return EnumTextOf(AuthAgentType{}).Text(v); }

ncwstring DescribeAuthAgentPacket(uint32_t v) { return EnumTextOf(AuthAgentPacket{}).Text(v); }
