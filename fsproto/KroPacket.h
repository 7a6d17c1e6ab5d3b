// The packets of the file-system mode on standard input and output: a
// 32-bit big-endian packet length L that counts its own four bytes (at most
// kKroMaxPacketSize), the message's type name (32-bit length and bytes:
// "QtKroPlainRequest" inbound, "QtKroResponse" outbound), then the message.
// A reader skips whatever follows the message inside the packet.
//
// KroDecoder (KroDecoder.h) reads one request packet, KroEncoder
// (KroEncoder.h) writes one response packet. Both are stateless and never
// throw for bad input or a full output; their results are KroPacketResult
// codes.
#pragma once

#include <cstdint>

constexpr uint32_t kKroMaxPacketSize = 0x2000000;
// Bit 0 of the flags of the checks and the codec: admit the internal types
// (9001 to 9003, 9101, 9102). The front end never sets it for its peer.
constexpr uint32_t kKroAdmitInternal = 0x1;

// The objects that the decoding of one packet may create (texts, entries,
// attribute records ...): far more than any request needs, few enough that
// a packet announcing millions of items fails after a bounded effort.
constexpr uint64_t kKroMaxPacketObjects = 100000;

enum KroPacketResult : uint32_t {
  // Decode: one request read and admitted. Encode: one packet written.
  kKroPacketOk = 0,
  // Decode: fewer bytes buffered than the packet needs; nothing consumed.
  kKroPacketIncomplete = 1,
  // Decode: the announced length is above the limit; nothing consumed, so
  // a retry gives the same. Encode: the packet would be too long; nothing
  // written.
  kKroPacketTooBig = 2,
  // Decode: the packet was consumed but could not be read. Encode: writing
  // failed. The reasons are on the context's error list.
  kKroPacketUnreadable = 3,
  // The type is not a request (response) type; the packet is consumed and
  // the target filled (Decode) or nothing written (Encode).
  kKroPacketUnknownType = 100,
  // An internal type that the flags do not admit.
  kKroPacketInternalType = 101,
  // No content, or content of another class than the type requires.
  kKroPacketWrongContent = 102,
};
