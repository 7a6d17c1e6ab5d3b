// The generated operations of the message classes declared with KRO_QUANTUM
// (QuantumDecl.h). Include this in the class's .cpp and write
// KRO_QUANTUM_DEFINE(Class) there; nothing else is written by hand.
//
// Encode: the fields are written in list order into a scratch queue, then
// the body size (32-bit big-endian) and the body go to the context.
// Decode: the size word, then the fields from a view of exactly that body,
// one nesting level deeper; body bytes after the last known field are
// skipped, so a peer may append fields this side does not know.
// The visits expand to straight-line code: one call per field, no tables.
#pragma once

#include <concepts>

#include "framework/QtVect.h"
#include "framework/QuantumDecl.h"

namespace QtCodec {

// Adds the texts of a failed field after the messages of the context that
// the field was read from or written to.
void ReportField(OpCx& ctx, const OpCx& inner, wire::Fail fail, SeqPtr<char> cls, SeqPtr<char> field,
                 bool encoding);
// Depth check before a body is built; false with "Nesting deeper than 64
// levels in C::Encode()".
bool BeginEncode(EncodeContext& ctx, SeqPtr<char> cls);
// Size word and body move; the messages of the object frame.
CodecResult FinishEncode(QueueEncodeContext& body, EncodeContext& ctx, SeqPtr<char> cls);
// Depth check, size word and the body in place (only the size word is
// consumed); false with the messages of the object frame.
bool BeginDecode(DecodeContext& ctx, SeqPtr<char> cls, const unsigned char** body, uint64_t* size);
// "Class:\n", the header of a class with fields.
ncwstring DumpHeader(SeqPtr<char> cls);
// The bare type name, the whole dump of a class without fields.
ncwstring DumpName(SeqPtr<char> cls);

template <class C>
concept HasAfterDecode = requires(C& c, DecodeContext& d) {
  { c.QtAfterDecode(d) } -> std::same_as<bool>;
};
template <class C>
concept HasBeforeEncode = requires(const C& c, EncodeContext& e) {
  { c.QtBeforeEncode(e) } -> std::same_as<bool>;
};

template <class C>
CodecResult Encode(const C& obj, EncodeContext& ctx) {
  if (!BeginEncode(ctx, C::QtTypeId())) return CodecResult::Failure();
  if constexpr (HasBeforeEncode<C>) {
    if (!obj.QtBeforeEncode(ctx)) return CodecResult::Failure();
  }
  QueueEncodeContext body;
  body.SetDepth(ctx.Depth() + 1);
  if constexpr (C::kQtFieldCount > 0) {
    wire::Fail fail = wire::Fail::None;
    SeqPtr<char> failed;
    const bool ok = C::QtVisitFields([&](auto f, SeqPtr<char> name) {
      using F = decltype(f);
      fail = F::Wire::Encode(body, obj.*F::ptr);
      if (fail == wire::Fail::None) return true;
      failed = name;
      return false;
    });
    if (!ok) {
      ReportField(ctx, body, fail, C::QtTypeId(), failed, true);
      return CodecResult::Failure();
    }
  }
  return FinishEncode(body, ctx, C::QtTypeId());
}

template <class C>
CodecResult Decode(C& obj, DecodeContext& ctx) {
  const unsigned char* p;
  uint64_t size;
  if (!BeginDecode(ctx, C::QtTypeId(), &p, &size)) return CodecResult::Failure();
  if constexpr (C::kQtFieldCount > 0) {
    StaticDecodeContext b(p, size);
    b.NestIn(ctx);
    wire::Fail fail = wire::Fail::None;
    SeqPtr<char> failed;
    const bool ok = C::QtVisitFields([&](auto f, SeqPtr<char> name) {
      using F = decltype(f);
      fail = F::Wire::Decode(b, obj.*F::ptr);
      if (fail == wire::Fail::None) return true;
      failed = name;
      return false;
    });
    if (!ok) {
      ReportField(ctx, b, fail, C::QtTypeId(), failed, false);
      return CodecResult::Failure();
    }
  }
  if constexpr (HasAfterDecode<C>) {
    if (!obj.QtAfterDecode(ctx)) return CodecResult::Failure();
  }
  if (size) ctx.CommitRead(size);
  return CodecResult::Success(size + 4);
}

// The generated dump. A hand-written Dump that differs in a few fields (a
// secret shown by its length) passes value(name, out), which appends the
// text of the fields it shows itself and returns true for them; every other
// field is shown as generated.
template <class C, class ValueFn>
ncwstring DumpWith(const C& obj, DumpIndent indent, bool brief, ValueFn&& value) {
  if constexpr (C::kQtFieldCount == 0) {
    return DumpName(C::QtTypeId());
  } else {
    ncwstring out = DumpHeader(C::QtTypeId());
    const ncwstring lead = IndentText(indent);
    bool first = true;
    C::QtVisitFields([&](auto f, SeqPtr<char> name) {
      using F = decltype(f);
      if (!first) out.push_back(u'\n');
      first = false;
      out += lead;
      AppendAscii(out, name);
      out.append(u": ", 2);
      if (!value(name, out)) F::Wire::Dump(out, obj.*F::ptr, indent, brief);
      return true;
    });
    return out;
  }
}

template <class C>
ncwstring Dump(const C& obj, DumpIndent indent, bool brief) {
  return DumpWith(obj, indent, brief, [](SeqPtr<char>, ncwstring&) { return false; });
}

template <class C>
uint64_t Footprint(const C& obj) {
  uint64_t total = C::kQtFootprint;
  C::QtVisitFields([&](auto f, SeqPtr<char>) {
    using F = decltype(f);
    total += F::Wire::Footprint(obj.*F::ptr);
    return true;
  });
  return total;
}

}  // namespace QtCodec

#define KRO_QT_DEFINE_GetTypeId(Class) \
  SeqPtr<char> Class::GetTypeId() const { return QtTypeId(); }
#define KRO_QT_DEFINE_Footprint(Class) \
  uint64_t Class::Footprint() const { return ::QtCodec::Footprint(*this); }
#define KRO_QT_DEFINE_Dump(Class)                                  \
  ncwstring Class::Dump(DumpIndent indent, bool brief) const {     \
    return ::QtCodec::Dump(*this, indent, brief);                  \
  }
#define KRO_QT_DEFINE_Encode(Class) \
  CodecResult Class::Encode(EncodeContext& ctx) const { return ::QtCodec::Encode(*this, ctx); }
#define KRO_QT_DEFINE_Decode(Class) \
  CodecResult Class::Decode(DecodeContext& ctx) { return ::QtCodec::Decode(*this, ctx); }
#define KRO_QT_DEFINE_ONE(Class, op) KRO_PP_CAT(KRO_QT_DEFINE_, op)(Class)

// The five operations of a class declared with KRO_QUANTUM.
#define KRO_QUANTUM_DEFINE(Class) KRO_QUANTUM_DEFINE_ONLY(Class, GetTypeId, Footprint, Dump, Encode, Decode)

// Only the operations named (of GetTypeId, Footprint, Dump, Encode, Decode);
// the class's .cpp writes the others by hand.
#define KRO_QUANTUM_DEFINE_ONLY(Class, ...) KRO_PP_FOR_EACH(KRO_QT_DEFINE_ONE, Class, __VA_ARGS__)
