/*
 * Sizes, dumps, encodes and decodes a text quantum, and adds a message of its own when the codec
 * fails.
 */
#include "framework/quanta/QtStr.h"

#include "framework/CodecPrimitives.h"

// Goes by capacity, at two bytes a character: a capacity of 20 counts 208.
uint64_t QtStr::Footprint() const {
  const uint64_t cap = capacity();
  return cap <= 1 ? 104 : 168 + 2 * cap;
}

ncwstring QtStr::Dump(DumpIndent, bool brief) const {
  const SeqPtr<WCHAR> text = AsSeq();
  // A text of 64 characters still shows whole; one of 65 is cut to its first 51.
  if (brief && text.size() > 64) {
    ncwstring out(u"QtStr, 51 chars, '");
    out.append(text.data(), 51);
    out.append(u"...'", 4);
    return out;
  }
  ncwstring out(u"QtStr, '");
  out.append(text);
  out.push_back(u'\'');
  return out;
}

// An empty secret gives "<0 characters>", which keeps it distinct from an absent one.
void QtStr::DumpSecret(ncwstring& out, const QtStr* secret) {
  if (!secret) {
    out.append(u"null", 4);
    return;
  }
  out.push_back(u'<');
  AppendDecimal(out, secret->size());
  out.append(u" characters>", 12);
}

CodecResult QtStr::Encode(EncodeContext& ctx) const {
  CodecResult r = EncodeWStrAsUtf8(ctx, AsSeq());
  if (!r.ok) AddCodecMsg(ctx, {u"Error encoding string of size ", size(), u" in QtStr::Encode()"});
  return r;
}

CodecResult QtStr::Decode(DecodeContext& ctx) {
  CodecResult r = DecodeWStrAsUtf8(ctx, *this);
  if (!r.ok) ctx.Add(u"Error decoding string in QtStr::Decode()");
  return r;
}
