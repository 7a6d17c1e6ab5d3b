#include "fsproto/KroDecoder.h"

#include "framework/CodecPrimitives.h"
#include "fsproto/KroContentTypes.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroPlainRequest.h"
#include "base/OpCxMove.h"

namespace {

uint32_t ReadBigEndian32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A native-path request by path is answered with a WinPathReply, which the
// packet encoder does not carry; served, it would leave the peer waiting
// for an answer that is never written. Such a request is refused here.
bool AnswerNotCarried(const QtKroPlainRequest& r) {
  if (r.m_type != KroRequestType::NativePath) return false;
  const auto* np = dynamic_cast<const QtKroNativePath*>(r.m_content.Get());
  return np && np->m_mode != KroNativePath::FromHandle;
}

// Each packet is a decode of its own with its own allowance of objects,
// whatever the caller's context has used before; the caller's budget is
// restored afterwards.
class PacketBudget {
 public:
  explicit PacketBudget(DecodeContext& packet) : m_budget(packet.Budget()), m_callers(m_budget) {
    m_budget = DecodeBudget{kKroMaxPacketObjects, 0};
  }
  ~PacketBudget() { m_budget = m_callers; }
  PacketBudget(const PacketBudget&) = delete;
  PacketBudget& operator=(const PacketBudget&) = delete;

 private:
  DecodeBudget& m_budget;
  const DecodeBudget m_callers;
};

}  // namespace

uint32_t KroDecoder::CheckRequestType(uint32_t type, const QuantumS* content, uint32_t flags) {
  const KroTypeRow* row = FindKroRequestType(type);
  if (!row) return kKroPacketUnknownType;
  if (row->internal && !(flags & kKroAdmitInternal)) return kKroPacketInternalType;
  if (!content || !row->isA(content)) return kKroPacketWrongContent;
  return kKroPacketOk;
}

uint32_t KroDecoder::CheckRequestType(const QtKroPlainRequest& r, uint32_t flags) {
  return CheckRequestType(static_cast<uint32_t>(r.m_type), r.m_content.Get(), flags);
}

uint32_t KroDecoder::Decode(DecodeContext& in, QtKroPlainRequest& target, uint32_t flags) {
  const unsigned char* p = in.GetReadPtr(4);
  if (!p) return kKroPacketIncomplete;
  // The limit is checked on the length word alone, so an oversized packet
  // is refused before any of it has to be buffered.
  const uint32_t length = ReadBigEndian32(p);
  if (length > kKroMaxPacketSize) return kKroPacketTooBig;
  if (in.BytesLeft() < length) return kKroPacketIncomplete;
  in.CommitRead(4);
  {
    // Whatever happens inside, closing the window leaves the input at the
    // end of the packet.
    NestedDecodeContext packet(in, length < 4 ? 0 : length - 4);
    const PacketBudget budget(packet);
    ncstring name;
    if (!DecodeString(packet, name).ok) {
      MoveAllMessages(in, packet);
      in.Add(u"Failed at decoding packet type ID");
      return kKroPacketUnreadable;
    }
    if (CompareSeq(name.AsSeq(), target.GetTypeId(), 0) != 0) {
      in.Add(u"Packet type ID is invalid");
      return kKroPacketUnreadable;
    }
    if (!target.Decode(packet).ok) {
      MoveAllMessages(in, packet);
      in.Add(u"Failed at decoding packet content");
      return kKroPacketUnreadable;
    }
  }
  const uint32_t check = CheckRequestType(target, flags);
  if (check != kKroPacketOk) return check;
  if (AnswerNotCarried(target)) return kKroPacketWrongContent;
  return kKroPacketOk;
}
