// The texts of the agent and terminal enumerations: long forms for dumps
// ("AuthAgentPacket.SignRequest"), short packet names for error texts
// ("SignRequest"); values without a name give the enumeration's name and
// the decimal value, or the decimal value alone for the short form.
#pragma once

#include <cstdint>

#include "base/basic_ncstring.h"

namespace SshClient::AuthAgent {

basic_ncstring<WCHAR> AuthAgentTypeToText(uint32_t v);
basic_ncstring<WCHAR> AuthAgentPacketToText(uint32_t v);
basic_ncstring<WCHAR> AuthAgentPacketName(uint32_t v);
basic_ncstring<WCHAR> TerminalConfigTypeToText(uint32_t v);
basic_ncstring<WCHAR> TerminalLogTypeToText(uint32_t v);

}  // namespace SshClient::AuthAgent
