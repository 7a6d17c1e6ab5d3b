// The packets of the public-key subsystem (RFC 4819) as bytes on the
// channel: a uint32 length, then the body, which is the packet's name as a
// string and its fields.
//
// SpksStreamReader frames what the server sends into QtSpksPacket quanta.
// It first looks for the header of the version packet (00 00 00 0F 00 00 00
// 07 "version") and drops whatever comes before it: servers may print text
// before they speak the protocol. That search gives up after 64 KiB of
// input without the header, which the channel reports as a protocol error
// rather than waiting for ever. After the header it takes packets of at
// most 0x400000 bytes.
//
// EncodeSpksPacket writes one QtSpksPacket as one packet, length included.
//
// Both report a failure as the component text that ends the codec, for
// example "StrellSpksDecoder: Error decoding add packet:\n- <reason>".
#pragma once

#include <cstdint>
#include <vector>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "ssh/messages/QtSpksPacket.h"

class SpksStreamReader {
 public:
  static constexpr uint32_t kMaxPacketSize = 0x400000;
  static constexpr uint64_t kMaxBytesBeforeVersion = 65536;
  static constexpr uint64_t kVersionHeaderSize = 15;

  enum class Result { Packet, NeedMore, Error };

  // Queues bytes as they came from the channel.
  void Append(SeqPtr<unsigned char> data);

  // The next complete packet (Packet), or NeedMore until more bytes are
  // queued; Error with the text in error, after which the reader is spent.
  Result Next(RefPtr<QtSpksPacket>& out, ncwstring& error);

  // Bytes queued and not yet part of a packet handed out.
  uint64_t Queued() const { return m_buf.size() - m_pos; }
  // Whether the version header was found.
  bool FoundVersion() const { return !m_skipToVersion; }

 private:
  Result SkipToVersion(ncwstring& error);
  void Consume(uint64_t n);

  std::vector<unsigned char> m_buf;
  uint64_t m_pos = 0;
  uint64_t m_skipped = 0;
  bool m_skipToVersion = true;
  bool m_failed = false;
};

// The packet in one body (the name and fields, without the length word).
SpksStreamReader::Result ParseSpksBody(SeqPtr<unsigned char> body, RefPtr<QtSpksPacket>& out, ncwstring& error);

// Appends the packet to out; false with the text in error when the packet
// cannot be written: an unknown type, a body that is missing or of another
// class than its type needs, a text or byte member that is missing.
bool EncodeSpksPacket(const QtSpksPacket& packet, datavect<unsigned char>& out, ncwstring& error);
