// The enumerations of the SSH client's own messages: which agent to reach,
// the agent protocol's message numbers, and the terminal helper's
// configuration and log types. Every one keeps any value: a value without a
// name is carried and stored unchanged and dumps as the enumeration's name,
// a full stop and the decimal value ("TerminalLogType.7").
#pragma once

#include <cstdint>

#include "base/EnumText.h"
#include "base/basic_ncstring.h"

// The agent an agent client reaches: an OpenSSH-compatible agent (through
// the socket that SSH_AUTH_SOCK names) or the Pageant window.
enum class AuthAgentType : uint32_t { OpenSsh = 0, Putty = 1 };
KRO_ENUM_TEXT(AuthAgentType, OpenSsh, Putty)

// The message numbers of the SSH agent protocol. Only Failure,
// RequestIdentities, IdentitiesAnswer, SignRequest and SignResponse occur in
// this system's own messages.
enum class AuthAgentPacket : uint8_t {
  Failure = 5,
  Success = 6,
  RequestIdentities = 11,
  IdentitiesAnswer = 12,
  SignRequest = 13,
  SignResponse = 14,
  AddIdentity = 17,
  RemoveIdentity = 18,
  RemoveAllIdentities = 19,
  AddSmartCardKey = 20,
  RemoveSmartCardKey = 21,
  Lock = 22,
  Unlock = 23,
  AddIdConstrained = 25,
  AddSmartCardKeyConstrained = 26,
};
// The texts differ from the enumerators in one place: number 17 is shown as
// "AuthAgentPacket.AddIdenitity", the spelling that traces have always had.
const EnumText& EnumTextOf(AuthAgentPacket);

enum class TerminalConfigType : uint8_t { ConsoleSettings = 1 };
KRO_ENUM_TEXT(TerminalConfigType, ConsoleSettings)

enum class TerminalLogType : uint8_t { Error = 1, Warning = 2, Info = 3 };
KRO_ENUM_TEXT(TerminalLogType, Error, Warning, Info)

// "AuthAgentType.Putty", "AuthAgentType.7".
ncwstring DescribeAuthAgentType(uint32_t v);
// "AuthAgentPacket.SignRequest", "AuthAgentPacket.99".
ncwstring DescribeAuthAgentPacket(uint32_t v);
