/*
 * Frames a response as a length word, the type name and the encoded content. The type check runs
 * first; then the packet is built in a private buffer, its length is patched in, and the whole is
 * copied to the caller's output in one step, so a failure before that copy leaves only messages
 * there.
 */
#include "fsproto/KroEncoder.h"

#include "base/datavect.h"
#include "framework/CodecPrimitives.h"
#include "fsproto/KroContentTypes.h"
#include "fsproto/QtKroResponse.h"

uint32_t KroEncoder::CheckResponseType(const QtKroResponse& r, uint32_t flags) {
  const uint32_t type = static_cast<uint32_t>(r.m_type);
  const KroTypeRow* row =
      type == static_cast<uint32_t>(KroResponseType::WinPathReply) ? nullptr : FindKroResponseType(type);
  if (!row) return kKroPacketUnknownType;
  // Refused before the content is looked at: 9101 without kKroAdmitInternal gives
  // kKroPacketInternalType even when there is no content.
  if (row->internal && !(flags & kKroAdmitInternal)) return kKroPacketInternalType;
  if (!r.m_content || !row->isA(r.m_content.Get())) return kKroPacketWrongContent;
  return kKroPacketOk;
}

uint32_t KroEncoder::Encode(EncodeContext& out, const QtKroResponse& response, uint32_t flags) {
  const uint32_t check = CheckResponseType(response, flags);
  if (check != kKroPacketOk) return check;

  // One buffer per packet, sized from the footprint (never beyond what a
  // packet may hold); the vector wipes its bytes when it is freed.
  datavect<unsigned char> packet;
  const uint64_t estimate = response.Footprint() + 30;
  packet.reserve(estimate < kKroMaxPacketSize ? estimate : kKroMaxPacketSize);
  uint64_t size;
  {
    BvectEncodeContext body(&packet);
    // Placeholder for the length, known only once the content is written. The length counts its
    // own four bytes: 40 bytes of name and content give 44, as KroDecoder::Decode expects.
    if (!EncodeWord32(body, 0).ok) {
      out.AddAll(body);
      out.Add(u"Failed at encoding packet size");
      return kKroPacketUnreadable;
    }
    if (!EncodeString(body, response.GetTypeId()).ok) {
      out.AddAll(body);
      out.Add(u"Failed at encoding packet typed ID");
      return kKroPacketUnreadable;
    }
    if (!response.Encode(body).ok) {
      out.AddAll(body);
      out.Add(u"Failed at encoding packet content");
      return kKroPacketUnreadable;
    }
    size = body.Committed();
  }
  // Tested before the cast to 32 bits and before out receives any byte.
  if (size > kKroMaxPacketSize) return kKroPacketTooBig;
  StaticEncodeContext head(packet.p_, size);
  if (!EncodeWord32(head, static_cast<uint32_t>(size)).ok) {
    out.AddAll(head);
    out.Add(u"Failed at encoding packet size");
    return kKroPacketUnreadable;
  }
  if (!EncodeBytes(out, packet.p_, size).ok) {
    out.Add(u"Failed at encoding KRO packet");
    return kKroPacketUnreadable;
  }
  return kKroPacketOk;
}
