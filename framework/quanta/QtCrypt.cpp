/*
 * Sizes, dumps, encodes and decodes a protected block by working on its protected bytes alone,
 * without recovering the secret.
 */
#include "framework/quanta/QtCrypt.h"

#include "framework/CodecPrimitives.h"

// Goes by the buffer's capacity, not its size: a capacity of 32 counts 288, no buffer counts 192.
uint64_t QtCrypt::Footprint() const { return m_crypt.c_ ? m_crypt.c_ + 256 : 192; }

ncwstring QtCrypt::Dump(DumpIndent, bool) const {
  ncwstring out(u"QtCrypt, size ");
  AppendDecimal(out, m_crypt.s_);
  out.append(u", cap ", 6);
  AppendDecimal(out, m_crypt.c_);
  return out;
}

CodecResult QtCrypt::Encode(EncodeContext& ctx) const {
  CodecResult r = EncodeString(ctx, m_crypt.p_, m_crypt.s_);
  if (!r.ok) AddCodecMsg(ctx, {u"Error encoding data of size ", m_crypt.s_, u" in QtCrypt::Encode()"});
  return r;
}

CodecResult QtCrypt::Decode(DecodeContext& ctx) {
  CodecResult r = DecodeString(ctx, m_crypt);
  if (!r.ok) ctx.Add(u"Error decoding data in QtCrypt::Decode()");
  return r;
}
