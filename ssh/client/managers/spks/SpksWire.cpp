/*
 * Turns the channel's byte stream into public-key subsystem packets, and such packets back into
 * bytes. Append queues input; Next first has SkipToVersion discard what precedes the version
 * header, then cuts one length-prefixed body from the queue for ParseSpksBody, which looks its
 * name up in kNames and lets ReadFields build the payload. EncodeSpksPacket goes the other way
 * through WriteFields and uses the same name table. Reasons for a failure gather in the codec
 * context and are joined into one text. After a failure the reader stays failed, while the encoder
 * cuts its output back to where it began.
 */
#include "ssh/client/managers/spks/SpksWire.h"

#include <algorithm>
#include <cstring>

#include "base/TextConv.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"

namespace {

// The packet names in the order of SpksPacketType 0 to 7.
const char* const kNames[] = {"version",        "add",    "remove",    "list",
                              "listattributes", "status", "publickey", "attribute"};

// The first word, 15, counts the 4-byte name length, the 7 letters and the 4-byte version number
// that follows them. The array is 15 bytes long too, but as two length words plus the letters: the
// version number is left out, so the search matches whatever version the server announces.
const unsigned char kVersionHeader[SpksStreamReader::kVersionHeaderSize] = {0,   0,   0,   15,  0,   0,   0,  7,
                                                                            'v', 'e', 'r', 's', 'i', 'o', 'n'};

// For failures where no packet name can be given: the name itself did not decode, or the length
// word did not encode.
ncwstring WithMessages(const char16_t* prefix, OpCx& cx) {
  ncwstring text(SeqPtr<WCHAR>{prefix});
  text += cx.Join(u"- ", u"\n");
  return text;
}

// side brings its own trailing space: "StrellSpksDecoder: Error decoding " with "add" gives
// "StrellSpksDecoder: Error decoding add packet:", then the reasons on the lines below.
ncwstring PacketFailure(const char16_t* side, const char* name, OpCx& cx) {
  ncwstring text(SeqPtr<WCHAR>{side});
  text += NarrowToWide(SeqPtr<char>(name));
  text += u" packet:\n";
  text += cx.Join(u"- ", u"\n");
  return text;
}

// out is assigned only after the whole string has decoded, so a failure leaves it as it was.
// ReadBytes keeps the same rule.
bool ReadText(DecodeContext& c, RefPtrConst<QtStr>& out) {
  ncwstring s;
  if (!DecodeWStrAsUtf8(c, s).ok) return false;
  out = RefPtr<QtStr>(new QtStr(static_cast<ncwstring&&>(s)));
  return true;
}

bool ReadBytes(DecodeContext& c, RefPtrConst<QtBytes>& out) {
  RefPtr<QtBytes> b(new QtBytes);
  if (!DecodeString(c, b->GetWritable()).ok) return false;
  out = b;
  return true;
}

// A list of attributes: the announced count reserves no more than the rest
// of the body can hold (each attribute takes at least minSize bytes).
template <class A, class ReadOne>
bool ReadAttributes(DecodeContext& c, uint64_t bodyLeft, uint64_t minSize, RefPtrConst<QtVectS<A>>& out,
                    ReadOne readOne) {
  uint32_t count;
  if (!DecodeWord32(c, count).ok) return false;
  RefPtr<QtVectS<A>> list(new QtVectS<A>);
  // The count comes from the peer and may be far larger than the body. With 90 bytes left and
  // minSize 9, an announced 4,000,000,000 reserves room for 10. The loop still runs towards the
  // announced count and fails at the first attribute the body cannot supply.
  list->Reserve(std::min<uint64_t>(count, bodyLeft / minSize));
  for (uint32_t i = 0; i < count; ++i) {
    RefPtr<A> a(new A);
    if (!readOne(c, a.GetRef())) return false;
    list->Add(a);
  }
  // Reached only when the announced number of attributes was read in full; a partial list is
  // released with the local pointer and never gets to the caller.
  out = list;
  return true;
}

// Null is the sign of failure here. List and ListAttributes have no fields and must not be passed
// in: they would fall to the default case and look like a decoding error.
RefPtr<QuantumS> ReadFields(SpksPacketType type, StaticDecodeContext& c, uint64_t bodySize) {
  switch (type) {
    case SpksPacketType::Version: {
      RefPtr<QtSpksVersion> v(new QtSpksVersion);
      if (!DecodeWord32(c, v->m_version).ok) return nullptr;
      return v;
    }
    case SpksPacketType::Add: {
      RefPtr<QtSpksAdd> a(new QtSpksAdd);
      // The chain runs left to right and so fixes the order of the fields on the wire. The
      // smallest attribute takes 9 bytes: two empty strings of 4 length bytes each and the
      // one-byte flag. c.Position() is read after the earlier fields but before the attribute
      // count, so the bound includes those 4 bytes and is slightly loose.
      if (!ReadText(c, a->m_algorithm) || !ReadBytes(c, a->m_publicKey) || !DecodeBoolean(c, a->m_overwrite).ok ||
          !ReadAttributes(
              c, bodySize - c.Position(), 9, a->m_attributes, [](DecodeContext& d, QtSpksAddAttribute& x) {
                return ReadText(d, x.m_name) && ReadBytes(d, x.m_value) && DecodeBoolean(d, x.m_critical).ok;
              }))
        return nullptr;
      return a;
    }
    case SpksPacketType::Remove: {
      RefPtr<QtSpksRemove> r(new QtSpksRemove);
      if (!ReadText(c, r->m_algorithm) || !ReadBytes(c, r->m_publicKey)) return nullptr;
      return r;
    }
    case SpksPacketType::Status: {
      RefPtr<QtSpksStatus> s(new QtSpksStatus);
      uint32_t code;
      if (!DecodeWord32(c, code).ok) return nullptr;
      // A code without a name in the enum is no decoding error. The client manager compares the
      // code with Success and VersionNotSupported and handles other values as a failing status.
      s->m_statusCode = static_cast<SpksStatusCode>(code);
      if (!ReadText(c, s->m_descUnsanitized) || !ReadText(c, s->m_langTagUnsanitized)) return nullptr;
      return s;
    }
    case SpksPacketType::PublicKey: {
      RefPtr<QtSpksPublicKey> k(new QtSpksPublicKey);
      // The minimum is 8 here, not 9: these attributes have a name and a value but no critical
      // flag.
      if (!ReadText(c, k->m_algorithm) || !ReadBytes(c, k->m_publicKey) ||
          !ReadAttributes(c, bodySize - c.Position(), 8, k->m_attributes,
                          [](DecodeContext& d, QtSpksPublicKeyAttribute& x) {
                            return ReadText(d, x.m_name) && ReadBytes(d, x.m_value);
                          }))
        return nullptr;
      return k;
    }
    case SpksPacketType::Attribute: {
      RefPtr<QtSpksAttribute> a(new QtSpksAttribute);
      if (!ReadText(c, a->m_name) || !DecodeBoolean(c, a->m_compulsory).ok) return nullptr;
      return a;
    }
    default:
      return nullptr;
  }
}

}  // namespace

// Returns Packet or Error, never NeedMore, because the caller passes a complete body. out is set
// only together with Packet.
SpksStreamReader::Result ParseSpksBody(SeqPtr<unsigned char> body, RefPtr<QtSpksPacket>& out, ncwstring& error) {
  StaticDecodeContext c(body);
  ncstring name;
  if (!DecodeString(c, name).ok) {
    error = WithMessages(u"StrellSpksDecoder: Error decoding packet type:\n", c);
    return SpksStreamReader::Result::Error;
  }
  RefPtr<QtSpksPacket> packet(new QtSpksPacket);
  // The index becomes the type's value: "remove" stands at index 2 and gives
  // SpksPacketType::Remove. Reordering the table or the enum alone would mislabel packets in both
  // directions.
  for (uint32_t t = 0; t < 8; ++t) {
    if (CompareSeq(name.AsSeq(), SeqPtr<char>(kNames[t]), 0) != 0) continue;
    packet->m_type = static_cast<SpksPacketType>(t);
    // These two packets are complete with their name, so their payload stays null. They bypass
    // ReadFields, whose null result would be taken for an error.
    if (packet->m_type != SpksPacketType::List && packet->m_type != SpksPacketType::ListAttributes) {
      RefPtr<QuantumS> fields = ReadFields(packet->m_type, c, body.size());
      if (!fields) {
        error = PacketFailure(u"StrellSpksDecoder: Error decoding ", kNames[t], c);
        return SpksStreamReader::Result::Error;
      }
      packet->m_payload = fields;
    }
    out = packet;
    return SpksStreamReader::Result::Packet;
  }
  // A name outside the table is not an error. The packet is handed on with its name as text and
  // the rest of the body as raw bytes, and the receiver decides what to do with it.
  RefPtr<QtSpksUnrecognized> u(new QtSpksUnrecognized);
  ncwstring type;
  // An empty name skips the conversion and leaves the type text empty.
  if (!name.empty() && !NarrowToWideCp(name.AsSeq(), CP_UTF8, type)) {
    // The conversion does not get the context and cannot report there, so the reason is added by
    // hand for PacketFailure to print.
    c.Add(u"Narrow-to-wide conversion failed");
    error = PacketFailure(u"StrellSpksDecoder: Error decoding ", "unrecognized", c);
    return SpksStreamReader::Result::Error;
  }
  u->m_type = RefPtr<QtStr>(new QtStr(static_cast<ncwstring&&>(type)));
  RefPtr<QtBytes> rest(new QtBytes);
  if (!DecodeRemaining(c, rest->GetWritable()).ok) {
    error = PacketFailure(u"StrellSpksDecoder: Error decoding ", "unrecognized", c);
    return SpksStreamReader::Result::Error;
  }
  u->m_payload = rest;
  packet->m_type = SpksPacketType::Unrecognized;
  packet->m_payload = u;
  out = packet;
  return SpksStreamReader::Result::Packet;
}

// Bytes that arrive after a failure are ignored, so a dead stream does not go on filling memory.
void SpksStreamReader::Append(SeqPtr<unsigned char> data) {
  if (m_failed) return;
  // Drop what was handed out before the queue grows again.
  if (m_pos > 0 && m_pos * 2 >= m_buf.size()) {
    // Waiting until at least half of the buffer is used up means that no more bytes are moved than
    // dropped. With m_pos at 600 of 1,000 the remaining 400 move; at 100 of 1,000 nothing does.
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<ptrdiff_t>(m_pos));
    m_pos = 0;
  }
  m_buf.insert(m_buf.end(), data.data(), data.data() + data.size());
}

// n must not exceed Queued(), or m_pos would pass the end and Queued() would wrap round. Bytes are
// only stepped over here; they leave the buffer when it is used up or when Append compacts it.
void SpksStreamReader::Consume(uint64_t n) {
  m_pos += n;
  if (m_pos == m_buf.size()) {
    m_buf.clear();
    m_pos = 0;
  }
}

// Packet means here that the header was found; out is not involved. The header stays queued, so
// Next frames the version packet like any other.
SpksStreamReader::Result SpksStreamReader::SkipToVersion(ncwstring& error) {
  const unsigned char* p = m_buf.data() + m_pos;
  const uint64_t n = Queued();
  if (n >= kVersionHeaderSize) {
    const unsigned char* hit = std::search(p, p + n, kVersionHeader, kVersionHeader + kVersionHeaderSize);
    // The header may begin at offset 65536 at the latest. If it begins later, at least 65537 + 15
    // = 65552 bytes have arrived, which the limit below turns into an error.
    if (hit != p + n && m_skipped + static_cast<uint64_t>(hit - p) <= kMaxBytesBeforeVersion) {
      Consume(static_cast<uint64_t>(hit - p));
      m_skipToVersion = false;
      return Result::Packet;
    }
    // Keep the last bytes: the header may begin among them.
    const uint64_t drop = n - (kVersionHeaderSize - 1);
    // Of 100 queued bytes 86 are dropped and 14 stay, one fewer than a full header, so a header
    // split between two Append calls is still found.
    m_skipped += drop;
    Consume(drop);
  }
  // The limit is 65536 + 14 = 65550 bytes: a header that begins at the last allowed offset may
  // still lack its final byte at that point.
  if (m_skipped + Queued() > kMaxBytesBeforeVersion + kVersionHeaderSize - 1) {
    m_failed = true;
    error = ncwstring(u"StrellSpksDecoder: No version packet in the first 65536 bytes received");
    return Result::Error;
  }
  return Result::NeedMore;
}

// Hands out one packet per call; several may be queued, so the caller repeats until NeedMore.
SpksStreamReader::Result SpksStreamReader::Next(RefPtr<QtSpksPacket>& out, ncwstring& error) {
  if (m_failed) {
    error = ncwstring(u"StrellSpksDecoder: the stream failed before");
    return Result::Error;
  }
  if (m_skipToVersion) {
    const Result r = SkipToVersion(error);
    if (r != Result::Packet) return r;
  }
  if (Queued() < 4) return Result::NeedMore;
  const unsigned char* p = m_buf.data() + m_pos;
  // The length is big-endian: 00 00 00 0F gives 15. It does not count its own 4 bytes.
  const uint32_t length = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  // Checked before waiting for the body, so an announced huge length cannot make the queue grow
  // towards it. Exactly 0x400000 is still accepted.
  if (length > kMaxPacketSize) {
    m_failed = true;
    error = ncwstring(u"StrellSpksDecoder: The packet size received is too big");
    return Result::Error;
  }
  // Subtracting on this side cannot wrap, since at least 4 bytes are queued. Nothing is consumed,
  // so the next call reads the length again.
  if (Queued() - 4 < length) return Result::NeedMore;
  const Result r = ParseSpksBody(SeqPtr<unsigned char>(p + 4, length), out, error);
  if (r == Result::Error) {
    m_failed = true;
    return r;
  }
  // Must follow the parsing: p points into m_buf, which Consume may clear.
  Consume(4 + uint64_t(length));
  return r;
}

namespace {

// A null member is an error with field as its reason, whereas an empty text is written as an empty
// string. WriteBytes makes the same distinction.
bool WriteText(EncodeContext& c, const RefPtrConst<QtStr>& s, const char16_t* field) {
  if (!s) {
    c.Add(SeqPtr<WCHAR>(field));
    return false;
  }
  return EncodeWStrAsUtf8(c, s->AsSeq()).ok;
}

bool WriteBytes(EncodeContext& c, const RefPtrConst<QtBytes>& b, const char16_t* field) {
  if (!b) {
    c.Add(SeqPtr<WCHAR>(field));
    return false;
  }
  return EncodeString(c, b->GetData()).ok;
}

template <class A, class WriteOne>
bool WriteAttributes(EncodeContext& c, const RefPtrConst<QtVectS<A>>& list, WriteOne writeOne) {
  // A null list counts as empty and is written as count 0, unlike a missing text or byte member.
  const uint64_t n = list ? list->Size() : 0;
  if (n > 0xFFFFFFFFu) {
    c.Add(u"The attribute count does not fit 32 bits");
    return false;
  }
  if (!EncodeWord32(c, static_cast<uint32_t>(n)).ok) return false;
  for (uint64_t i = 0; i < n; ++i)
    if (!writeOne(c, *list->At(i))) return false;
  return true;
}

// The cast gives null both for a missing payload and for one of another class. The reason is
// recorded here, so callers need only stop on null.
template <class T>
const T* BodyAs(const QtSpksPacket& p, EncodeContext& c) {
  const T* body = dynamic_cast<const T*>(p.m_payload.Get());
  if (!body) c.Add(u"The packet's body is missing or of another class than its type needs");
  return body;
}

// Each chain starts with the body pointer, so a null body ends it before any member is touched.
// The order of the writes must match the order of the reads in ReadFields.
bool WriteFields(const QtSpksPacket& p, EncodeContext& c) {
  switch (p.m_type) {
    case SpksPacketType::Version: {
      const auto* v = BodyAs<QtSpksVersion>(p, c);
      return v && EncodeWord32(c, v->m_version).ok;
    }
    case SpksPacketType::Add: {
      const auto* a = BodyAs<QtSpksAdd>(p, c);
      return a && WriteText(c, a->m_algorithm, u"m_algorithm is missing") &&
             WriteBytes(c, a->m_publicKey, u"m_publicKey is missing") && EncodeByte(c, a->m_overwrite ? 1 : 0).ok &&
             WriteAttributes(c, a->m_attributes, [](EncodeContext& e, const QtSpksAddAttribute& x) {
               return WriteText(e, x.m_name, u"m_name is missing") &&
                      WriteBytes(e, x.m_value, u"m_value is missing") && EncodeByte(e, x.m_critical ? 1 : 0).ok;
             });
    }
    case SpksPacketType::Remove: {
      const auto* r = BodyAs<QtSpksRemove>(p, c);
      return r && WriteText(c, r->m_algorithm, u"m_algorithm is missing") &&
             WriteBytes(c, r->m_publicKey, u"m_publicKey is missing");
    }
    case SpksPacketType::List:
    case SpksPacketType::ListAttributes:
      return true;
    case SpksPacketType::Status: {
      const auto* s = BodyAs<QtSpksStatus>(p, c);
      return s && EncodeWord32(c, static_cast<uint32_t>(s->m_statusCode)).ok &&
             WriteText(c, s->m_descUnsanitized, u"m_descUnsanitized is missing") &&
             WriteText(c, s->m_langTagUnsanitized, u"m_langTagUnsanitized is missing");
    }
    case SpksPacketType::PublicKey: {
      const auto* k = BodyAs<QtSpksPublicKey>(p, c);
      return k && WriteText(c, k->m_algorithm, u"m_algorithm is missing") &&
             WriteBytes(c, k->m_publicKey, u"m_publicKey is missing") &&
             WriteAttributes(c, k->m_attributes, [](EncodeContext& e, const QtSpksPublicKeyAttribute& x) {
               return WriteText(e, x.m_name, u"m_name is missing") && WriteBytes(e, x.m_value, u"m_value is missing");
             });
    }
    case SpksPacketType::Attribute: {
      const auto* a = BodyAs<QtSpksAttribute>(p, c);
      return a && WriteText(c, a->m_name, u"m_name is missing") && EncodeByte(c, a->m_compulsory ? 1 : 0).ok;
    }
    // EncodeSpksPacket does not get here: it passes only types 0 to 7, and each has its case
    // above.
    default:
      return false;
  }
}

}  // namespace

// What out held before is kept on success and on failure, so several packets can be written one
// after another into the same buffer.
bool EncodeSpksPacket(const QtSpksPacket& packet, datavect<unsigned char>& out, ncwstring& error) {
  const uint32_t t = static_cast<uint32_t>(packet.m_type);
  const bool known = t < 8;
  if (!known && packet.m_type != SpksPacketType::Unrecognized) {
    error = ncwstring(u"StrellSpksEncoder: Unrecognized packet type");
    return false;
  }
  const uint64_t start = out.size();
  BvectEncodeContext c(&out);
  // Holds the place of the length, which is known only after the body has been written; the four
  // bytes are filled in at the end.
  if (!EncodeWord32(c, 0).ok) {
    error = WithMessages(u"StrellSpksEncoder: Error encoding packet size:\n", c);
    out.SetCount(start);
    return false;
  }
  bool ok;
  if (known) {
    ok = EncodeString(c, SeqPtr<char>(kNames[t])).ok && WriteFields(packet, c);
  } else {
    const auto* u = BodyAs<QtSpksUnrecognized>(packet, c);
    ok = u && WriteText(c, u->m_type, u"m_type is missing") && WriteBytes(c, u->m_payload, u"m_payload is missing");
  }
  if (!ok) {
    error = PacketFailure(u"StrellSpksEncoder: Error encoding ", known ? kNames[t] : "unrecognized", c);
    out.SetCount(start);
    return false;
  }
  // For a version packet appended at offset 100, 19 bytes are written: 119 - 100 - 4 gives a body
  // of 15.
  const uint64_t body = c.Committed() - start - 4;
  if (body > 0xFFFFFFFFu) {
    error = ncwstring(u"StrellSpksEncoder: Error encoding packet size:\n- The packet does not fit 32 bits");
    out.SetCount(start);
    return false;
  }
  // The pointer is taken after the last write, because out may have moved its storage while it
  // grew.
  unsigned char* p = out.p_ + start;
  p[0] = static_cast<unsigned char>(body >> 24);
  p[1] = static_cast<unsigned char>(body >> 16);
  p[2] = static_cast<unsigned char>(body >> 8);
  p[3] = static_cast<unsigned char>(body);
  return true;
}
