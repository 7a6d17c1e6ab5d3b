#include "framework/QtVect.h"

ncstring ComposeTypeId(SeqPtr<char> templateName, SeqPtr<char> argument) {
  ncstring id(templateName);
  id.push_back('[');
  id.append(argument);
  id.push_back(']');
  return id;
}

bool CheckDecodeDepth(DecodeContext& ctx, SeqPtr<char> cls) {
  // An object read at depth 0 is a whole decode: its objects get a fresh count.
  if (ctx.Depth() == 0) ctx.Budget().used = 0;
  if (ctx.Depth() < kMaxDecodeDepth) return true;
  AddCodecMsg(ctx, {u"Nesting deeper than ", uint64_t(kMaxDecodeDepth), u" levels in ", cls, u"::Decode()"});
  return false;
}

bool CheckEncodeDepth(EncodeContext& ctx, SeqPtr<char> cls) {
  if (ctx.Depth() < kMaxDecodeDepth) return true;
  AddCodecMsg(ctx, {u"Nesting deeper than ", uint64_t(kMaxDecodeDepth), u" levels in ", cls, u"::Encode()"});
  return false;
}

CodecResult QtVectSFinishEncode(QueueEncodeContext& items, EncodeContext& ctx) {
  const uint64_t n = items.Total();
  if (n > 0xFFFFFFFFull) {
    AddCodecMsg(ctx, {u"Total size ", n, u" exceeds WORD32_MAX in QtVectS::Encode()"});
    return CodecResult::Failure();
  }
  if (!EncodeWord32(ctx, static_cast<uint32_t>(n)).ok) {
    AddCodecMsg(ctx, {u"Error encoding total size ", n, u" in QtVectS::Encode()"});
    return CodecResult::Failure();
  }
  if (items.CopyTo(ctx) != n) {
    AddCodecMsg(ctx, {u"Error encoding data of size ", n, u" in QtVectS::Encode()"});
    return CodecResult::Failure();
  }
  return CodecResult::Success(n + 4);
}

bool QtVectSBeginDecode(DecodeContext& ctx, const unsigned char** body, uint64_t* size) {
  if (!CheckDecodeDepth(ctx, "QtVectS")) return false;
  uint32_t n;
  if (!DecodeWord32(ctx, n).ok) {
    ctx.Add(u"Error decoding data size in QtVectS::Decode()");
    return false;
  }
  const unsigned char* p = n ? ctx.GetReadPtr(n) : nullptr;
  if (n && !p) {
    AddCodecMsg(ctx, {u"Insufficient input to decode ", uint64_t(n), u" bytes in QtVectS::Decode()"});
    return false;
  }
  *body = p;
  *size = n;
  return true;
}

ncwstring DumpOutPortQuantum(SeqPtr<char> typeId, const void* address) {
  ncwstring out;
  AppendAscii(out, typeId);
  out.append(u": 0x", 4);
  out += ncwstring::FromNumber(reinterpret_cast<uintptr_t>(address), 16, 0, false);
  return out;
}
