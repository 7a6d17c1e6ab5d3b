// The SFTP packet decoder under fuzzing: the input is a stream of packets of
// one protocol version (sftp_decoder_v2.cpp ... sftp_decoder_v6.cpp, one
// target per version, one shared corpus). Every packet the decoder accepts
// must re-encode without a fault, and what the encoder writes must decode
// again and encode to the same bytes: the codec reaches a fixed point after
// one round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sftp/codec/SftpDecoder.h"
#include "sftp/codec/SftpEncoder.h"
#include "sftp/messages/SftpMessages.h"

namespace sftp_fuzz {

inline void PrintHex(const char* label, const datavect<unsigned char>& v) {
  fprintf(stderr, "%s:", label);
  for (uint64_t i = 0; i < v.s_; ++i) fprintf(stderr, " %02x", v.p_[i]);
  fprintf(stderr, "\n");
}

[[noreturn]] inline void FuzzFault(const char* what, const datavect<unsigned char>* once = nullptr,
                            const datavect<unsigned char>* twice = nullptr) {
  if (once) PrintHex("first encoding", *once);
  if (twice) PrintHex("second encoding", *twice);
  // The form of KRO_FUZZ_CHECK's report, with the bytes above it.
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Encodes the packet; false when the version cannot express it.
inline bool Reencode(uint32_t version, const QtSftpPacket& p, datavect<unsigned char>& out) {
  BvectEncodeContext ctx(&out);
  const int r = SftpEncoder::Encode(ctx, version, SftpEncoder::kServerMaximum, p, 0);
  if (r == SftpEncoder::kEncoded) return true;
  if (r == SftpEncoder::kNotExpressible || r == SftpEncoder::kTooLong) return false;
  FuzzFault("a decoded packet failed to encode");
}

// Packets whose second round may differ by the rules of the layouts, not by
// a fault: an INIT pair shorter than 9 bytes is written but not read back,
// and a version 2 or 3 long name with an empty owner or group word gives
// the next word that place when it is read again.
inline bool MayDiffer(uint32_t version, const QtSftpPacket& p) {
  if (p.m_type == kSftpInit) return true;
  if (p.m_type != kSftpNames || version >= 4) return false;
  const QtSftpNames* names = QtSftpNames::Cast(p.m_content);
  for (uint64_t i = 0; names && i < names->m_names->Size(); ++i) {
    const QtSftpAttrs& a = names->m_names->At(i)->m_attrs.GetRef();
    if (a.Has(kSftpAttrOwnerGroup) && (!a.m_owner->size() || !a.m_group->size())) return true;
  }
  return false;
}

// Decodes every packet of the input at `version` and checks the round trip.
inline int OneInput(uint32_t version, const uint8_t* data, size_t size) {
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
      FuzzFault("encoder output does not decode", &once);
    datavect<unsigned char> twice;
    if (MayDiffer(version, p.GetRef())) continue;
    if (!Reencode(version, q.GetRef(), twice) || twice.s_ != once.s_ || memcmp(twice.p_, once.p_, once.s_) != 0)
      FuzzFault("second round differs", &once, &twice);
  }
  return 0;
}

}  // namespace sftp_fuzz

#define KRO_SFTP_DECODER_FUZZ_TARGET(version)                             \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    return sftp_fuzz::OneInput(version, data, size);                      \
  }
