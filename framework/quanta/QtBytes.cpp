/*
 * Implements byte runs that own their bytes, show part of another run, or join three pieces on
 * demand. Dump, Encode and the view constructor all read through GetData, so they work alike for
 * each form. Decode turns the object into an owning one.
 */
#include "framework/quanta/QtBytes.h"

#include "base/IpAddressText.h"
#include "framework/CodecPrimitives.h"

QtBytes::QtBytes(const RefPtr<QtBytes>& source, SeqPtr<unsigned char> range) : m_writable(false) {
  const QtBytes& src = source.GetRef();
  const SeqPtr<unsigned char> shown = src.GetData();
  // The size is compared with what remains after range.data(), so no end pointer is computed that
  // could overflow.
  if (range.size() &&
      (range.data() < shown.data() || range.data() > shown.data() + shown.size() ||
       range.size() > static_cast<uint64_t>(shown.data() + shown.size() - range.data())))
    throw DataOutsideOfSpecifiedObject();
  // A writable or pieces source holds the bytes itself and becomes the owner; a plain view passes
  // on its own owner. m_view is a bare pointer, so the owner's block must not move while views
  // exist.
  m_owner = src.m_writable || src.m_pieces ? source : src.m_owner;
  m_view = range;
}

uint64_t QtBytes::Footprint() const {
  // A view counts its owner in full: with m_bytes.c_ at 1000 the owner reports 1200 and a view of
  // it 1336.
  if (!m_writable) return 136 + (m_owner ? m_owner->Footprint() : 0);
  return m_bytes.c_ ? 200 + m_bytes.c_ : 136;
}

ncwstring QtBytes::Dump(DumpIndent indent, bool brief) const {
  const SeqPtr<unsigned char> data = GetData();
  const bool cut = brief && data.size() > 64;
  ncwstring out(u"QtBytes, ");
  AppendDecimal(out, data.size());
  out.append(u" bytes\n", 7);
  out += HexDump(cut ? SeqPtr<unsigned char>(data.data(), 64) : data, indent.indent);
  if (cut) {
    out.push_back(u'\n');
    out += IndentText(indent);
    out.append(u"...", 3);
  }
  return out;
}

CodecResult QtBytes::Encode(EncodeContext& ctx) const {
  const SeqPtr<unsigned char> data = GetData();
  CodecResult r = EncodeString(ctx, data);
  if (!r.ok) AddCodecMsg(ctx, {u"Error encoding data of size ", data.size(), u" in QtBytes::Encode()"});
  return r;
}

CodecResult QtBytes::Decode(DecodeContext& ctx) {
  // Whatever this was, it becomes a writable, empty QtBytes first.
  m_bytes.reset();
  m_owner.Reset();
  m_view = SeqPtr<unsigned char>();
  m_writable = true;
  m_pieces = false;
  CodecResult r = DecodeString(ctx, m_bytes);
  if (!r.ok) ctx.Add(u"Error decoding data in QtBytes::Decode()");
  return r;
}

QtBytesPieces::QtBytesPieces(datavect<unsigned char>&& head, RefPtr<QtBytes> body, datavect<unsigned char>&& tail)
    : m_head(static_cast<datavect<unsigned char>&&>(head)),
      m_body(static_cast<RefPtr<QtBytes>&&>(body)),
      m_tail(static_cast<datavect<unsigned char>&&>(tail)) {
  // The base starts out writable, and GetData tests that first, so it would show the empty
  // m_bytes.
  m_writable = false;
  m_pieces = true;
}

uint64_t QtBytesPieces::Footprint() const {
  // Grows once GetData has made the joined copy.
  return 200 + m_head.c_ + m_tail.c_ + m_joined.c_ + (m_body ? m_body->Footprint() : 0);
}

SeqPtr<unsigned char> QtBytesPieces::JoinPieces() const {
  if (!m_isJoined) {
    const SeqPtr<unsigned char> body = m_body ? m_body->GetData() : SeqPtr<unsigned char>();
    if (m_joined.reserve(m_head.s_ + body.size() + m_tail.s_) || m_joined.append(m_head.p_, m_head.s_) ||
        m_joined.append(body.data(), body.size()) || m_joined.append(m_tail.p_, m_tail.s_))
      throw std::bad_alloc();
    // Set only after every append succeeded; later calls return the same copy.
    m_isJoined = true;
  }
  return SeqPtr<unsigned char>(m_joined.p_, m_joined.s_);
}
