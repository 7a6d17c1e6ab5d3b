// IPv6 and IPv4 address texts, a hexadecimal dump of bytes, the boolean
// text of message dumps, and the shutdown-and-close of a socket.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "platform/Winsock.h"

// The IPv6 address record: 8 groups of 16 bits, each most significant byte
// first, followed by the scope id.
struct Ipv6Addr {
  uint8_t bytes[16];
  uint32_t scopeId;
};
static_assert(sizeof(Ipv6Addr) == 20);

// Accepts an optional pair of brackets and a decimal zone ("%4"); dotted
// IPv4 tails are not accepted.
bool IsIpv6Text(SeqPtr<WCHAR> text);
bool ParseIpv6Text(SeqPtr<WCHAR> text, Ipv6Addr& out);
// "[addr]:port", "[addr]" (port 0) or a bare address (port 0).
bool ParseIpv6HostPort(SeqPtr<WCHAR> text, Ipv6Addr& out, uint16_t& port);
// The compressed form: the first longest run of two or more zero groups
// becomes "::"; a non-zero scope id adds "%id".
basic_ncstring<WCHAR> FormatIpv6(const Ipv6Addr& a);
// "%u.%u.%u.%u", most significant byte first.
basic_ncstring<WCHAR> FormatIpv4(uint32_t a);
// Lines of 16 bytes: offset, hexadecimal bytes, ASCII column.
basic_ncstring<WCHAR> HexDump(SeqPtr<unsigned char> bytes, uint32_t indentation);
basic_ncstring<WCHAR> BoolToWideText(bool value);

// Ends a socket: nothing for INVALID_SOCKET; otherwise both directions are
// shut down (so the peer sees the end of the stream even while another
// descriptor of the same socket stays open) and the socket is closed.
// Errors of either step are ignored.
void CloseSocket(SOCKET s);
