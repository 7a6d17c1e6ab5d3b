// The declaration of a message class: one list of its fields, from which
// come its members with their defaults, Encode, Decode, Dump, Footprint, its
// type name and every codec error text. See docs/message-classes.md.
//
//   // QtKroAce.h
//   class QtKroAce : public QuantumS {
//     KRO_QUANTUM(QtKroAce, 64,
//                 (m_type, Word32, 0),
//                 (m_flags, Word32),
//                 (m_who, Member<QtStr>))
//    public:
//     QtKroAce() = default;
//   };
//
//   // QtKroAce.cpp
//   #include "framework/QuantumCodec.h"
//   KRO_QUANTUM_DEFINE(QtKroAce)
//
// Each field is (name, wire form[, default]). The wire form (namespace wire
// below) fixes the member's C++ type, its primitive on the wire, its dump
// text and its share of the footprint; the default initialises the member
// (value-initialised when omitted). The second argument is the class's own
// footprint constant. A class without fields lists none: KRO_QUANTUM(QtEof, 48).
//
// The body on the wire is the fields in list order inside the object frame
// (a 32-bit size, then the body); failures add "Error encoding m_type in
// QtKroAce::Encode()" and the like after the failing step's own messages.
#pragma once

#include <bit>
#include <cstdint>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "framework/CodecPrimitives.h"
#include "framework/Quantum.h"

namespace wire {

// Which text a failing field adds.
enum class Fail : unsigned char {
  None,
  Field,         // "Error encoding/decoding <field> in <class>::Encode()/Decode()"
  MarkerMax,     // "Error encoding WORD32_MAX size for <field> ..."
  MarkerZero,    // "Error encoding zero size for <field> ..."
  TypeId,        // "Error encoding quantum type ID for <field> ..."
  DataSize,      // "Error decoding data size of <field> ..."
  Unrecognized,  // "Unrecognized quantum type ID decoded for <field> ..."
};

inline Fail FieldResult(const CodecResult& r) { return r.ok ? Fail::None : Fail::Field; }

// A field of the list: its wire form and the member it binds.
template <class W, auto Ptr>
struct Field {
  using Wire = W;
  static constexpr auto ptr = Ptr;
};

// --- integers and flags -----------------------------------------------------

template <class T>
struct UnsignedBase {
  using Type = T;
  static void Dump(ncwstring& out, const T& v, DumpIndent, bool) { AppendDecimal(out, v); }
  static uint64_t Footprint(const T&) { return 0; }
};

struct Byte : UnsignedBase<unsigned char> {
  static Fail Encode(EncodeContext& c, const Type& v) { return FieldResult(EncodeByte(c, v)); }
  static Fail Decode(DecodeContext& c, Type& v) { return FieldResult(DecodeByte(c, v)); }
};

struct Word16 : UnsignedBase<uint16_t> {
  static Fail Encode(EncodeContext& c, const Type& v) { return FieldResult(EncodeWord16(c, v)); }
  static Fail Decode(DecodeContext& c, Type& v) { return FieldResult(DecodeWord16(c, v)); }
};

struct Word32 : UnsignedBase<uint32_t> {
  static Fail Encode(EncodeContext& c, const Type& v) { return FieldResult(EncodeWord32(c, v)); }
  static Fail Decode(DecodeContext& c, Type& v) { return FieldResult(DecodeWord32(c, v)); }
};

struct Word64 : UnsignedBase<uint64_t> {
  static Fail Encode(EncodeContext& c, const Type& v) { return FieldResult(EncodeWord64(c, v)); }
  static Fail Decode(DecodeContext& c, Type& v) { return FieldResult(DecodeWord64(c, v)); }
};

// One byte, 1 or 0; any non-zero byte reads as true. Dumps "true"/"false".
struct Bool {
  using Type = bool;
  static Fail Encode(EncodeContext& c, const Type& v) { return FieldResult(EncodeBoolean(c, v)); }
  static Fail Decode(DecodeContext& c, Type& v) { return FieldResult(DecodeBoolean(c, v)); }
  static void Dump(ncwstring& out, const Type& v, DumpIndent, bool) {
    if (v)
      out.append(u"true", 4);
    else
      out.append(u"false", 5);
  }
  static uint64_t Footprint(const Type&) { return 0; }
};

// A double as the 64 bits of its IEEE 754 form (EncodeWord64); dumps in
// general notation with six significant digits.
struct Float64 {
  using Type = double;
  static Fail Encode(EncodeContext& c, const Type& v) {
    return FieldResult(EncodeWord64(c, std::bit_cast<uint64_t>(v)));
  }
  static Fail Decode(DecodeContext& c, Type& v) {
    uint64_t bits;
    const Fail f = FieldResult(DecodeWord64(c, bits));
    if (f == Fail::None) v = std::bit_cast<double>(bits);
    return f;
  }
  static void Dump(ncwstring& out, const Type& v, DumpIndent, bool) { out += DoubleToWStr(v); }
  static uint64_t Footprint(const Type&) { return 0; }
};

// An enumeration carried as a Word32 and dumped through its text function.
// Traits: `using Type = <enum or integer>;` and
// `static ncwstring Text(Type v);` (for example "ListenExclusivity.AllowOverride").
template <class Traits>
struct Enum {
  using Type = typename Traits::Type;
  static Fail Encode(EncodeContext& c, const Type& v) {
    return FieldResult(EncodeWord32(c, static_cast<uint32_t>(v)));
  }
  static Fail Decode(DecodeContext& c, Type& v) {
    uint32_t x;
    const Fail f = FieldResult(DecodeWord32(c, x));
    if (f == Fail::None) v = static_cast<Type>(x);
    return f;
  }
  static void Dump(ncwstring& out, const Type& v, DumpIndent, bool) { out += Traits::Text(v); }
  static uint64_t Footprint(const Type&) { return 0; }
};

// --- nested quanta ------------------------------------------------------------

template <class T>
struct MemberBase {
  using Type = RefPtr<T>;
  static void Dump(ncwstring& out, const Type& v, DumpIndent indent, bool brief) {
    out += DumpMember(indent, brief, v.Get());
  }
  static uint64_t Footprint(const Type& v) { return v ? v->Footprint() + 64 : 0; }
};

// A quantum of a known class (QtStr, QtBytes, a QtVectS, another message):
// its own encoding, or the Word32 0xFFFFFFFF when the member is empty. A
// decoder peeks at the size word; any other value makes a new T decode
// itself (not through the registry).
template <class T>
struct Member : MemberBase<T> {
  using Type = RefPtr<T>;
  static Fail Encode(EncodeContext& c, const Type& v) {
    if (!v) return EncodeWord32(c, 0xFFFFFFFFu).ok ? Fail::None : Fail::MarkerMax;
    return FieldResult(v->Encode(c));
  }
  static Fail Decode(DecodeContext& c, Type& v) {
    const unsigned char* p = c.GetReadPtr(4);
    if (!p) return Fail::DataSize;
    if (p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF) {
      c.CommitRead(4);
      v.Reset();
      return Fail::None;
    }
    RefPtr<T> m(new T);
    if (!m->Decode(c).ok) return Fail::Field;
    v.MoveFrom(m);
    return Fail::None;
  }
};

// A quantum of any serialisable class: its registered type name (as
// EncodeString), then its encoding; an empty member is the Word32 0 alone.
// Defined in QuantumCodec.cpp (it needs the registry).
struct Any : MemberBase<QuantumS> {
  using Type = RefPtr<QuantumS>;
  static Fail Encode(EncodeContext& c, const Type& v);
  static Fail Decode(DecodeContext& c, Type& v);
};

// A process-local quantum (a port, a socket, a handle): never written,
// emptied by Decode, but dumped and counted in the footprint.
template <class T>
struct Local : MemberBase<T> {
  using Type = RefPtr<T>;
  static Fail Encode(EncodeContext&, const Type&) { return Fail::None; }
  static Fail Decode(DecodeContext&, Type& v) {
    v.Reset();
    return Fail::None;
  }
};

}  // namespace wire

// --- the declaration macros ---------------------------------------------------

#define KRO_QUANTUM(Class, footprint, ...)                                               \
 public:                                                                                 \
  using QtSelf = Class;                                                                  \
  static constexpr uint64_t kQtFootprint = (footprint);                                  \
  static constexpr unsigned kQtFieldCount = KRO_QT_COUNT(__VA_ARGS__);                   \
  static SeqPtr<char> QtTypeId() { return SeqPtr<char>(#Class); }                        \
  __VA_OPT__(KRO_QT_FOR_EACH(KRO_QT_DECLARE_FIELD, __VA_ARGS__))                          \
  template <class V>                                                                     \
  static bool QtVisitFields(V&& v) {                                                     \
    return __VA_OPT__(KRO_QT_FOR_EACH(KRO_QT_VISIT_FIELD, __VA_ARGS__)) true;              \
  }                                                                                      \
  SeqPtr<char> GetTypeId() const override;                                               \
  uint64_t Footprint() const override;                                                   \
  ncwstring Dump(DumpIndent indent, bool brief) const override;                          \
  CodecResult Encode(EncodeContext& ctx) const override;                                 \
  CodecResult Decode(DecodeContext& ctx) override;

#define KRO_QT_DECLARE_FIELD(name, wireForm, ...) ::wire::wireForm::Type name{__VA_ARGS__};
#define KRO_QT_VISIT_FIELD(name, wireForm, ...) \
  v(::wire::Field<::wire::wireForm, &QtSelf::name>{}, SeqPtr<char>(#name)) &&

#define KRO_QT_CAT_(a, b) a##b
#define KRO_QT_CAT(a, b) KRO_QT_CAT_(a, b)
#define KRO_QT_COUNT(...) KRO_QT_COUNT_I(__VA_OPT__(__VA_ARGS__, ) 64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define KRO_QT_COUNT_I(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, _39, _40, _41, _42, _43, _44, _45, _46, _47, _48, _49, _50, _51, _52, _53, _54, _55, _56, _57, _58, _59, _60, _61, _62, _63, _64, N, ...) N
#define KRO_QT_FOR_EACH(M, ...) KRO_QT_CAT(KRO_QT_FE_, KRO_QT_COUNT(__VA_ARGS__))(M, __VA_ARGS__)
#define KRO_QT_FE_1(M, x) M x
#define KRO_QT_FE_2(M, x, ...) M x KRO_QT_FE_1(M, __VA_ARGS__)
#define KRO_QT_FE_3(M, x, ...) M x KRO_QT_FE_2(M, __VA_ARGS__)
#define KRO_QT_FE_4(M, x, ...) M x KRO_QT_FE_3(M, __VA_ARGS__)
#define KRO_QT_FE_5(M, x, ...) M x KRO_QT_FE_4(M, __VA_ARGS__)
#define KRO_QT_FE_6(M, x, ...) M x KRO_QT_FE_5(M, __VA_ARGS__)
#define KRO_QT_FE_7(M, x, ...) M x KRO_QT_FE_6(M, __VA_ARGS__)
#define KRO_QT_FE_8(M, x, ...) M x KRO_QT_FE_7(M, __VA_ARGS__)
#define KRO_QT_FE_9(M, x, ...) M x KRO_QT_FE_8(M, __VA_ARGS__)
#define KRO_QT_FE_10(M, x, ...) M x KRO_QT_FE_9(M, __VA_ARGS__)
#define KRO_QT_FE_11(M, x, ...) M x KRO_QT_FE_10(M, __VA_ARGS__)
#define KRO_QT_FE_12(M, x, ...) M x KRO_QT_FE_11(M, __VA_ARGS__)
#define KRO_QT_FE_13(M, x, ...) M x KRO_QT_FE_12(M, __VA_ARGS__)
#define KRO_QT_FE_14(M, x, ...) M x KRO_QT_FE_13(M, __VA_ARGS__)
#define KRO_QT_FE_15(M, x, ...) M x KRO_QT_FE_14(M, __VA_ARGS__)
#define KRO_QT_FE_16(M, x, ...) M x KRO_QT_FE_15(M, __VA_ARGS__)
#define KRO_QT_FE_17(M, x, ...) M x KRO_QT_FE_16(M, __VA_ARGS__)
#define KRO_QT_FE_18(M, x, ...) M x KRO_QT_FE_17(M, __VA_ARGS__)
#define KRO_QT_FE_19(M, x, ...) M x KRO_QT_FE_18(M, __VA_ARGS__)
#define KRO_QT_FE_20(M, x, ...) M x KRO_QT_FE_19(M, __VA_ARGS__)
#define KRO_QT_FE_21(M, x, ...) M x KRO_QT_FE_20(M, __VA_ARGS__)
#define KRO_QT_FE_22(M, x, ...) M x KRO_QT_FE_21(M, __VA_ARGS__)
#define KRO_QT_FE_23(M, x, ...) M x KRO_QT_FE_22(M, __VA_ARGS__)
#define KRO_QT_FE_24(M, x, ...) M x KRO_QT_FE_23(M, __VA_ARGS__)
#define KRO_QT_FE_25(M, x, ...) M x KRO_QT_FE_24(M, __VA_ARGS__)
#define KRO_QT_FE_26(M, x, ...) M x KRO_QT_FE_25(M, __VA_ARGS__)
#define KRO_QT_FE_27(M, x, ...) M x KRO_QT_FE_26(M, __VA_ARGS__)
#define KRO_QT_FE_28(M, x, ...) M x KRO_QT_FE_27(M, __VA_ARGS__)
#define KRO_QT_FE_29(M, x, ...) M x KRO_QT_FE_28(M, __VA_ARGS__)
#define KRO_QT_FE_30(M, x, ...) M x KRO_QT_FE_29(M, __VA_ARGS__)
#define KRO_QT_FE_31(M, x, ...) M x KRO_QT_FE_30(M, __VA_ARGS__)
#define KRO_QT_FE_32(M, x, ...) M x KRO_QT_FE_31(M, __VA_ARGS__)
#define KRO_QT_FE_33(M, x, ...) M x KRO_QT_FE_32(M, __VA_ARGS__)
#define KRO_QT_FE_34(M, x, ...) M x KRO_QT_FE_33(M, __VA_ARGS__)
#define KRO_QT_FE_35(M, x, ...) M x KRO_QT_FE_34(M, __VA_ARGS__)
#define KRO_QT_FE_36(M, x, ...) M x KRO_QT_FE_35(M, __VA_ARGS__)
#define KRO_QT_FE_37(M, x, ...) M x KRO_QT_FE_36(M, __VA_ARGS__)
#define KRO_QT_FE_38(M, x, ...) M x KRO_QT_FE_37(M, __VA_ARGS__)
#define KRO_QT_FE_39(M, x, ...) M x KRO_QT_FE_38(M, __VA_ARGS__)
#define KRO_QT_FE_40(M, x, ...) M x KRO_QT_FE_39(M, __VA_ARGS__)
#define KRO_QT_FE_41(M, x, ...) M x KRO_QT_FE_40(M, __VA_ARGS__)
#define KRO_QT_FE_42(M, x, ...) M x KRO_QT_FE_41(M, __VA_ARGS__)
#define KRO_QT_FE_43(M, x, ...) M x KRO_QT_FE_42(M, __VA_ARGS__)
#define KRO_QT_FE_44(M, x, ...) M x KRO_QT_FE_43(M, __VA_ARGS__)
#define KRO_QT_FE_45(M, x, ...) M x KRO_QT_FE_44(M, __VA_ARGS__)
#define KRO_QT_FE_46(M, x, ...) M x KRO_QT_FE_45(M, __VA_ARGS__)
#define KRO_QT_FE_47(M, x, ...) M x KRO_QT_FE_46(M, __VA_ARGS__)
#define KRO_QT_FE_48(M, x, ...) M x KRO_QT_FE_47(M, __VA_ARGS__)
#define KRO_QT_FE_49(M, x, ...) M x KRO_QT_FE_48(M, __VA_ARGS__)
#define KRO_QT_FE_50(M, x, ...) M x KRO_QT_FE_49(M, __VA_ARGS__)
#define KRO_QT_FE_51(M, x, ...) M x KRO_QT_FE_50(M, __VA_ARGS__)
#define KRO_QT_FE_52(M, x, ...) M x KRO_QT_FE_51(M, __VA_ARGS__)
#define KRO_QT_FE_53(M, x, ...) M x KRO_QT_FE_52(M, __VA_ARGS__)
#define KRO_QT_FE_54(M, x, ...) M x KRO_QT_FE_53(M, __VA_ARGS__)
#define KRO_QT_FE_55(M, x, ...) M x KRO_QT_FE_54(M, __VA_ARGS__)
#define KRO_QT_FE_56(M, x, ...) M x KRO_QT_FE_55(M, __VA_ARGS__)
#define KRO_QT_FE_57(M, x, ...) M x KRO_QT_FE_56(M, __VA_ARGS__)
#define KRO_QT_FE_58(M, x, ...) M x KRO_QT_FE_57(M, __VA_ARGS__)
#define KRO_QT_FE_59(M, x, ...) M x KRO_QT_FE_58(M, __VA_ARGS__)
#define KRO_QT_FE_60(M, x, ...) M x KRO_QT_FE_59(M, __VA_ARGS__)
#define KRO_QT_FE_61(M, x, ...) M x KRO_QT_FE_60(M, __VA_ARGS__)
#define KRO_QT_FE_62(M, x, ...) M x KRO_QT_FE_61(M, __VA_ARGS__)
#define KRO_QT_FE_63(M, x, ...) M x KRO_QT_FE_62(M, __VA_ARGS__)
#define KRO_QT_FE_64(M, x, ...) M x KRO_QT_FE_63(M, __VA_ARGS__)
