/*
 * Puts the size word in front of an encoded body and finds the body again when decoding. An
 * encoder first calls CheckEncodeDepth, writes the body into a context of its own and hands that
 * to FinishEncode, which moves size and body into the target. BeginDecode takes the size word and
 * returns where the body lies, leaving the body for the caller to consume. A CountingEncodeContext
 * can serve as the body when just the size matters.
 */
#include "framework/QuantumFrame.h"

#include <cstdint>

#include "base/Ensure.h"
#include "base/NoCrtAllocFail.h"
#include "framework/CodecLimits.h"
#include "framework/CodecPrimitives.h"

CountingEncodeContext::~CountingEncodeContext() {
  if (!m_scratch) return;
  WipeMemory(m_scratch, static_cast<size_t>(m_written));
  NcFree(m_scratch);
}

unsigned char* CountingEncodeContext::NeedPutSpace(uint64_t n) {
  // The block grows to exactly n and the old bytes are not copied, as nothing reads them back.
  // After requests for 100 and then 40 bytes the same block serves both, with m_written at 100 and
  // m_pending at 40.
  if (n > m_capacity) {
    if (n > SIZE_MAX / 2) return nullptr;
    void* grown = NcAlloc(static_cast<size_t>(n));
    if (!grown) return nullptr;
    if (m_scratch) {
      WipeMemory(m_scratch, static_cast<size_t>(m_written));
      NcFree(m_scratch);
    }
    m_scratch = static_cast<unsigned char*>(grown);
    m_capacity = n;
    m_written = 0;
  }
  if (n > m_written) m_written = n;
  m_pending = n;
  return m_scratch;
}

void CountingEncodeContext::CommitPut(uint64_t len) {
  if (!len) return;
  // One commit closes the room: m_pending drops to 0, so a second nonzero commit fails here until
  // NeedPutSpace is called again.
  KRO_ENSURE(len <= m_pending, "CountingEncodeContext::CommitPut");
  m_total += len;
  m_pending = 0;
}

uint64_t CountingEncodeContext::CopyTo(EncodeContext& target) {
  auto* counting = dynamic_cast<CountingEncodeContext*>(&target);
  if (!counting || !m_total) return 0;
  const uint64_t n = m_total;
  counting->m_total += n;
  m_total = 0;
  return n;
}

namespace QtFrame {

bool CheckEncodeDepth(EncodeContext& ctx, SeqPtr<char> cls) {
  if (ctx.Depth() < kMaxDecodeDepth) return true;
  AddCodecMsg(ctx, {u"Nesting deeper than ", uint64_t(kMaxDecodeDepth), u" levels in ", cls, u"::Encode()"});
  return false;
}

namespace {

template <class Body>
CodecResult FinishBody(Body& body, EncodeContext& ctx, SeqPtr<char> cls, Texts texts) {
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
  // For a counting body and a target of another kind CopyTo returns 0, so a nonzero size fails
  // here, after the size word was written. An empty body passes, as 0 equals 0.
  if (body.CopyTo(ctx) != b) {
    AddCodecMsg(ctx, {u"Error encoding data of size ", b, u" in ", cls, u"::Encode()"});
    return CodecResult::Failure();
  }
  return CodecResult::Success(b + 4);
}

}  // namespace

CodecResult FinishEncode(QueueEncodeContext& body, EncodeContext& ctx, SeqPtr<char> cls, Texts texts) {
  return FinishBody(body, ctx, cls, texts);
}

CodecResult FinishEncode(CountingEncodeContext& body, EncodeContext& ctx, SeqPtr<char> cls, Texts texts) {
  return FinishBody(body, ctx, cls, texts);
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
  // A size of 0 is valid and yields a null body, so callers must look at the size before the
  // pointer.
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
