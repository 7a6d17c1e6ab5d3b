#include "framework/QuantumFrame.h"

#include "framework/CodecLimits.h"
#include "framework/CodecPrimitives.h"

namespace QtFrame {

bool CheckEncodeDepth(EncodeContext& ctx, SeqPtr<char> cls) {
  if (ctx.Depth() < kMaxDecodeDepth) return true;
  AddCodecMsg(ctx, {u"Nesting deeper than ", uint64_t(kMaxDecodeDepth), u" levels in ", cls, u"::Encode()"});
  return false;
}

CodecResult FinishEncode(QueueEncodeContext& body, EncodeContext& ctx, SeqPtr<char> cls, Texts texts) {
  const bool vect = texts == Texts::Vector;
  const uint64_t b = body.Total();
  if (b > 0xFFFFFFFFull) {
    AddCodecMsg(ctx, {u"Total size ", b,
                      vect ? SeqPtr<WCHAR>(u" exceeds WORD32_MAX in ") : SeqPtr<WCHAR>(u" is larger than WORD32_MAX in "),
                      cls, u"::Encode()"});
    return CodecResult::Failure();
  }
  if (!EncodeWord32(ctx, static_cast<uint32_t>(b)).ok) {
    if (vect)
      AddCodecMsg(ctx, {u"Error encoding total size ", b, u" in ", cls, u"::Encode()"});
    else
      AddCodecMsg(ctx, {u"Error encoding total size (", b, u") in ", cls, u"::Encode()"});
    return CodecResult::Failure();
  }
  if (body.CopyTo(ctx) != b) {
    AddCodecMsg(ctx, {u"Error encoding data of size ", b, u" in ", cls, u"::Encode()"});
    return CodecResult::Failure();
  }
  return CodecResult::Success(b + 4);
}

bool BeginDecode(DecodeContext& ctx, SeqPtr<char> cls, const unsigned char** body, uint64_t* size) {
  // An object read at depth 0 is a whole decode: its objects get a fresh count.
  if (ctx.Depth() == 0) ctx.Budget().used = 0;
  if (ctx.Depth() >= kMaxDecodeDepth) {
    AddCodecMsg(ctx, {u"Nesting deeper than ", uint64_t(kMaxDecodeDepth), u" levels in ", cls, u"::Decode()"});
    return false;
  }
  uint32_t e;
  if (!DecodeWord32(ctx, e).ok) {
    AddCodecMsg(ctx, {u"Error decoding data size in ", cls, u"::Decode()"});
    return false;
  }
  const unsigned char* p = e ? ctx.GetReadPtr(e) : nullptr;
  if (e && !p) {
    AddCodecMsg(ctx, {u"Insufficient input to decode ", uint64_t(e), u" bytes in ", cls, u"::Decode()"});
    return false;
  }
  *body = p;
  *size = e;
  return true;
}

}  // namespace QtFrame
