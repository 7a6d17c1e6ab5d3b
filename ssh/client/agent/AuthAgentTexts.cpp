/*
 * Turns numeric values of the agent and terminal enumerations into text through each enumeration's
 * own describer; AuthAgentPacketName alone takes the short form, which the wire code builds into
 * its error texts.
 */
#include "ssh/client/agent/AuthAgentTexts.h"

#include "ssh/messages/SshClientEnums.h"

namespace SshClient::AuthAgent {

basic_ncstring<WCHAR> AuthAgentTypeToText(uint32_t v) { return DescribeAuthAgentType(v); }
basic_ncstring<WCHAR> AuthAgentPacketToText(uint32_t v) { return DescribeAuthAgentPacket(v); }
basic_ncstring<WCHAR> AuthAgentPacketName(uint32_t v) { return EnumTextOf(AuthAgentPacket{}).ShortText(v); }
basic_ncstring<WCHAR> TerminalConfigTypeToText(uint32_t v) { return EnumTextOf(TerminalConfigType{}).Text(v); }
basic_ncstring<WCHAR> TerminalLogTypeToText(uint32_t v) { return EnumTextOf(TerminalLogType{}).Text(v); }

}  // namespace SshClient::AuthAgent
