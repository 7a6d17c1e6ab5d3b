// Fuzz target of the SFTP packet decoder: the input is a stream of packets
// of one protocol version (KRO_FUZZ_SFTP_VERSION, 2 to 6; one target per
// version). Every packet the decoder accepts must re-encode without a
// fault, and what the encoder writes must decode again and encode to the
// same bytes: the codec reaches a fixed point after one round.
//
// The tests replay the corpus through SftpFuzzOneInput for every version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/QuantumRegistry.h"
#include "framework/quanta/RegisterGenericQuanta.h"
#include "sftp/RegisterSftpQuanta.h"
#include "sftp/codec/SftpDecoder.h"
#include "sftp/codec/SftpEncoder.h"

namespace {

[[noreturn]] void FuzzFault(const char* what) {
  fprintf(stderr, "sftp fuzz: %s\n", what);
  abort();
}

// Encodes the packet; false when the version cannot express it.
bool Reencode(uint32_t version, const QtSftpPacket& p, datavect<unsigned char>& out) {
  BvectEncodeContext ctx(&out);
  const int r = SftpEncoder::Encode(ctx, version, SftpEncoder::kServerMaximum, p, 0);
  if (r == SftpEncoder::kEncoded) return true;
  if (r == SftpEncoder::kNotExpressible || r == SftpEncoder::kTooLong) return false;
  FuzzFault("a decoded packet failed to encode");
}

}  // namespace

// Decodes every packet of the input at `version` and checks the round trip.
int SftpFuzzOneInput(uint32_t version, const uint8_t* data, size_t size) {
  RefPtr<QtBytes> backing(new QtBytes);
  backing->GetWritable().assign(data, size);
  StaticDecodeContext in(backing->GetData());
  for (;;) {
    RefPtr<QtSftpPacket> p(new QtSftpPacket);
    const uint64_t before = in.Position();
    const SftpDecoder::Result r =
        SftpDecoder::Decode(in, version, SftpDecoder::kServerLimit, p.GetRef(), 0, backing);
    if (r == SftpDecoder::kIncomplete || r == SftpDecoder::kTooLong) {
      if (in.Position() != before) FuzzFault("input consumed without a packet");
      break;
    }
    if (in.Position() == before) FuzzFault("a packet consumed nothing");
    if (r != SftpDecoder::kDecoded) continue;
    if (!p->m_content) FuzzFault("a decoded packet has no content");

    datavect<unsigned char> once;
    if (!Reencode(version, p.GetRef(), once)) continue;
    StaticDecodeContext again(once.p_, once.s_);
    RefPtr<QtSftpPacket> q(new QtSftpPacket);
    if (SftpDecoder::Decode(again, version, SftpDecoder::kServerLimit, q.GetRef(), 0) != SftpDecoder::kDecoded ||
        again.Position() != once.s_)
      FuzzFault("encoder output does not decode");
    datavect<unsigned char> twice;
    if (!Reencode(version, q.GetRef(), twice) || twice.s_ != once.s_ || memcmp(twice.p_, once.p_, once.s_) != 0)
      FuzzFault("second round differs");
  }
  return 0;
}

#ifdef KRO_FUZZ_SFTP_VERSION
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuantumRegistry* registry = [] {
    QuantumRegistry* r = new QuantumRegistry;
    RegisterGenericQuanta(*r);
    RegisterSftpQuanta(*r);
    return r;
  }();
  (void)registry;
  return SftpFuzzOneInput(KRO_FUZZ_SFTP_VERSION, data, size);
}
#endif
