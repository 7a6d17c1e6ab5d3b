// Fuzzes the packet decoder of the file-system mode with what a peer could
// write on standard input: any bytes, read as packets back to back.
//
// Every packet must be consumed whole or not at all. Every request that
// decodes is written again as a packet and decoded a second time: the
// second decode must give the same result, and both requests must encode
// to the same bytes with the same dump.
#include <cstddef>
#include <cstdint>

#include "framework/CodecPrimitives.h"
#include "fsproto/KroDecoder.h"
#include "fsproto/QtKroPlainRequest.h"
#include "fuzz/FsprotoFuzzSupport.h"

namespace {

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The request as a peer would send it: length, type name, message.
std::vector<unsigned char> WritePacket(const QtKroPlainRequest& r) {
  datavect<unsigned char> out;
  {
    BvectEncodeContext ctx(&out);
    KRO_FUZZ_CHECK(EncodeWord32(ctx, 0).ok);
    KRO_FUZZ_CHECK(EncodeString(ctx, r.GetTypeId()).ok);
    KRO_FUZZ_CHECK(r.Encode(ctx).ok);
  }
  std::vector<unsigned char> packet(out.p_, out.p_ + out.s_);
  const uint32_t n = static_cast<uint32_t>(packet.size());
  packet[0] = static_cast<unsigned char>(n >> 24);
  packet[1] = static_cast<unsigned char>(n >> 16);
  packet[2] = static_cast<unsigned char>(n >> 8);
  packet[3] = static_cast<unsigned char>(n);
  return packet;
}

void CheckAgain(const QtKroPlainRequest& first, uint32_t result, uint32_t flags) {
  const std::vector<unsigned char> packet = WritePacket(first);
  // Text that was not valid UTF-8 comes back longer; such a packet may no
  // longer fit the limit, which is the limit's business, not a fault.
  if (packet.size() > kKroMaxPacketSize) return;
  StaticDecodeContext in(packet.data(), packet.size());
  RefPtr<QtKroPlainRequest> second(new QtKroPlainRequest);
  KRO_FUZZ_CHECK(KroDecoder::Decode(in, second.GetRef(), flags) == result);
  KRO_FUZZ_CHECK(!in.AnyLeft());
  FuzzCheckSameMessage(first, second.GetRef());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FsprotoFuzzRegistry();
  StaticDecodeContext in(data, size);
  for (;;) {
    const uint64_t before = in.Position();
    const uint64_t messagesBefore = in.MessageCount();
    RefPtr<QtKroPlainRequest> request(new QtKroPlainRequest);
    const uint32_t result = KroDecoder::Decode(in, request.GetRef(), 0);
    const uint64_t consumed = in.Position() - before;
    if (result == kKroPacketIncomplete || result == kKroPacketTooBig) {
      KRO_FUZZ_CHECK(consumed == 0);
      break;
    }
    const uint32_t length = BigEndian32(data + before);
    KRO_FUZZ_CHECK(consumed == (length < 4 ? 4 : length));
    if (result == kKroPacketUnreadable) {
      KRO_FUZZ_CHECK(in.MessageCount() > messagesBefore);
      continue;
    }
    KRO_FUZZ_CHECK(result == kKroPacketOk || result == kKroPacketUnknownType ||
                   result == kKroPacketInternalType || result == kKroPacketWrongContent);
    KRO_FUZZ_CHECK(!request->m_internal);
    CheckAgain(request.GetRef(), result, 0);
  }
  return 0;
}
