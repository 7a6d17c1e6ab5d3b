/*
 * Holds the steps of the message codec that do not depend on a class's field list, so the
 * templates in QuantumCodec.h can call them. An encoder calls BeginEncode, writes its fields into
 * a scratch queue and hands that to FinishEncode; a decoder gets its body from BeginDecode and
 * consumes it itself once the fields are read. EncodeAny and DecodeAny carry a field whose class
 * is known only at run time, as a type name followed by the quantum's own encoding. A failing
 * field comes back as a wire::Fail code, which ReportField turns into text.
 */
#include "framework/QuantumCodec.h"

#include "framework/QuantumRegistry.h"

namespace QtCodec {

void ReportField(OpCx& ctx, const OpCx& inner, wire::Fail fail, SeqPtr<char> cls, SeqPtr<char> field,
                 bool encoding) {
  // The inner messages go first, so a failure in nested quanta reads from the innermost cause
  // outwards.
  ctx.AddAll(inner);
  const SeqPtr<WCHAR> tail = encoding ? SeqPtr<WCHAR>(u"::Encode()") : SeqPtr<WCHAR>(u"::Decode()");
  switch (fail) {
    case wire::Fail::MarkerMax:
      AddCodecMsg(ctx, {u"Error encoding WORD32_MAX size for ", field, u" in ", cls, tail});
      break;
    case wire::Fail::MarkerZero:
      AddCodecMsg(ctx, {u"Error encoding zero size for ", field, u" in ", cls, tail});
      break;
    case wire::Fail::TypeId:
      AddCodecMsg(ctx, {u"Error encoding quantum type ID for ", field, u" in ", cls, tail});
      break;
    case wire::Fail::DataSize:
      AddCodecMsg(ctx, {u"Error decoding data size of ", field, u" in ", cls, tail});
      break;
    case wire::Fail::Unrecognized:
      AddCodecMsg(ctx, {u"Unrecognized quantum type ID decoded for ", field, u" in ", cls, tail});
      break;
    case wire::Fail::NotAllowed:
      AddCodecMsg(ctx, {u"Quantum type ID not allowed for ", field, u" in ", cls, tail});
      break;
    case wire::Fail::None:
    case wire::Fail::Field:
      if (encoding)
        AddCodecMsg(ctx, {u"Error encoding ", field, u" in ", cls, tail});
      else
        AddCodecMsg(ctx, {u"Error decoding ", field, u" in ", cls, tail});
      break;
  }
}

bool BeginEncode(EncodeContext& ctx, SeqPtr<char> cls) { return CheckEncodeDepth(ctx, cls); }

// The size word precedes the body, so the body must be complete in the queue before its length can
// be written.
CodecResult FinishEncode(QueueEncodeContext& body, EncodeContext& ctx, SeqPtr<char> cls) {
  const uint64_t b = body.Total();
  if (b > 0xFFFFFFFFull) {
    AddCodecMsg(ctx, {u"Total size ", b, u" is larger than WORD32_MAX in ", cls, u"::Encode()"});
    return CodecResult::Failure();
  }
  if (!EncodeWord32(ctx, static_cast<uint32_t>(b)).ok) {
    AddCodecMsg(ctx, {u"Error encoding total size (", b, u") in ", cls, u"::Encode()"});
    return CodecResult::Failure();
  }
  // The size word is already in ctx here, so a short copy leaves a partial frame there and must
  // fail the whole encode.
  if (body.CopyTo(ctx) != b) {
    AddCodecMsg(ctx, {u"Error encoding data of size ", b, u" in ", cls, u"::Encode()"});
    return CodecResult::Failure();
  }
  // The result counts the size word too: a body of 10 bytes reports 14.
  return CodecResult::Success(b + 4);
}

bool BeginDecode(DecodeContext& ctx, SeqPtr<char> cls, const unsigned char** body, uint64_t* size) {
  if (!CheckDecodeDepth(ctx, cls)) return false;
  uint32_t e;
  if (!DecodeWord32(ctx, e).ok) {
    AddCodecMsg(ctx, {u"Error decoding data size in ", cls, u"::Decode()"});
    return false;
  }
  // A size of 0 is a valid empty body and yields a null pointer, so null means missing input only
  // when e is not 0.
  const unsigned char* p = e ? ctx.GetReadPtr(e) : nullptr;
  if (e && !p) {
    AddCodecMsg(ctx, {u"Insufficient input to decode ", uint64_t(e), u" bytes in ", cls, u"::Decode()"});
    return false;
  }
  *body = p;
  *size = e;
  return true;
}

ncwstring DumpHeader(SeqPtr<char> cls) {
  ncwstring out;
  AppendAscii(out, cls);
  out.append(u":\n", 2);
  return out;
}

ncwstring DumpName(SeqPtr<char> cls) {
  ncwstring out;
  AppendAscii(out, cls);
  return out;
}

}  // namespace QtCodec

namespace wire {

bool SameTypeName(SeqPtr<char> a, SeqPtr<char> b) {
  return a.size() == b.size() && CompareSeq(a, b, SeqCmpBinary) == 0;
}

namespace {

// The name came from outside: at most 64 characters of it, anything but
// printable ASCII shown as '?'.
void AddNotAllowed(OpCx& c, SeqPtr<char> name) {
  char shown[64];
  const uint64_t n = name.size() < sizeof shown ? name.size() : sizeof shown;
  // Bytes from 0x80 up become '?' whether char is signed or not: they are either negative or above
  // 0x7E.
  for (uint64_t i = 0; i < n; ++i) shown[i] = name[i] > 0x20 && name[i] < 0x7F ? name[i] : '?';
  AddCodecMsg(c, {u"Quantum type ID ", SeqPtr<char>(shown, n), name.size() > n ? SeqPtr<WCHAR>(u"...") : SeqPtr<WCHAR>(),
                  u" is not allowed here"});
}

}  // namespace

Fail EncodeAny(EncodeContext& c, const QuantumS* v, bool (*allows)(SeqPtr<char>)) {
  // DecodeAny reads this zero word back as an empty type name and resets the member.
  if (!v) return EncodeWord32(c, 0).ok ? Fail::None : Fail::MarkerZero;
  const SeqPtr<char> name = v->GetTypeId();
  if (!allows(name)) {
    AddNotAllowed(c, name);
    return Fail::NotAllowed;
  }
  if (!EncodeString(c, name).ok) return Fail::TypeId;
  return FieldResult(v->Encode(c));
}

Fail DecodeAny(DecodeContext& c, RefPtr<QuantumS>& out, bool (*allows)(SeqPtr<char>)) {
  ncstring name;
  if (!DecodeString(c, name).ok) return Fail::Field;
  if (name.empty()) {
    out.Reset();
    return Fail::None;
  }
  if (!allows(name.AsSeq())) {
    AddNotAllowed(c, name.AsSeq());
    return Fail::NotAllowed;
  }
  const QuantumRegistry* reg = QuantumRegistry::Instance();
  // An unknown name ends here, before TakeObjects is called or a quantum is created.
  if (!reg || !reg->Find(name.AsSeq())) return Fail::Unrecognized;
  if (!c.TakeObjects()) return Fail::Field;
  RefPtr<QuantumS> q = reg->Create(name.AsSeq());
  if (!q) return Fail::Unrecognized;
  if (!q->Decode(c).ok) return Fail::Field;
  // The caller's reference changes only after a complete decode; on the failures above, out keeps
  // what it held.
  out.MoveFrom(q);
  return Fail::None;
}

}  // namespace wire
