// The declaration of a message class: one list of its fields, from which
// come its members with their defaults, its constructors, Encode, Decode,
// Dump, Footprint, its type name and every codec error text. See
// docs/message-classes.md.
//
//   // QtKroAce.h
//   class QtKroAce : public QuantumS {
//     KRO_QUANTUM_WITH_CTOR(QtKroAce, 64,
//                           (m_type, Enum<KroAceType>),
//                           (m_flags, Word32),
//                           (m_who, ConstMember<QtStr>))
//   };
//
//   // QtKroAce.cpp
//   #include "framework/QuantumCodec.h"
//   KRO_QUANTUM_DEFINE(QtKroAce)
//
// Each field is (name, wire form[, default]). The wire form (namespace wire
// below, or a family's own namespace inside it: wire::kro::ReqContent) fixes
// the member's C++ type, its primitive on the wire, its dump text and its
// share of the footprint; the default initialises the member
// (value-initialised when omitted). The second argument is the class's own
// footprint constant. A class without fields lists none: KRO_QUANTUM(QtEof, 48).
//
// KRO_QUANTUM declares no constructor; KRO_QUANTUM_WITH_CTOR also declares
// the default constructor and one taking every field in list order.
//
// The body on the wire is the fields in list order inside the object frame
// (a 32-bit size, then the body); failures add "Error encoding m_type in
// QtKroAce::Encode()" and the like after the failing step's own messages.
//
// Optional members of the class that the generated code calls:
//   bool QtAfterDecode(DecodeContext& ctx);        after every field was read
//   bool QtBeforeEncode(EncodeContext& ctx) const; before any field is written
// Each returns false after adding its own text to ctx; the operation then
// fails as a failed field does.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "base/EnumText.h"
#include "base/MacroList.h"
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
  NotAllowed,    // "Quantum type ID not allowed for <field> in <class>::Decode()/Encode()"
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

// --- enumerations -------------------------------------------------------------

// How an enumeration field shows as text. E is either an enum declared with
// KRO_ENUM_TEXT (base/EnumText.h), or a traits struct with
// `using Type = <enum or integer>;` and `static ncwstring Text(Type v);`.
template <class E, class = void>
struct EnumTraits {
  using Type = E;
  static ncwstring Text(E v) { return EnumTextOf(E{}).Text(static_cast<uint32_t>(v)); }
};
template <class E>
struct EnumTraits<E, std::void_t<typename E::Type>> : E {};

// An enumeration carried as an unsigned integer of the width of Carrier
// (Byte, Word16, Word32) and dumped through its text. Enum<E> is 32 bits on
// the wire, Enum8<E> one byte: encoding keeps the value's low byte, decoding
// gives the enum the byte's value.
template <class E, class Carrier = Word32>
struct Enum {
  using Type = typename EnumTraits<E>::Type;
  static Fail Encode(EncodeContext& c, const Type& v) {
    return Carrier::Encode(c, static_cast<typename Carrier::Type>(static_cast<uint64_t>(v)));
  }
  static Fail Decode(DecodeContext& c, Type& v) {
    typename Carrier::Type x;
    const Fail f = Carrier::Decode(c, x);
    if (f == Fail::None) v = static_cast<Type>(x);
    return f;
  }
  static void Dump(ncwstring& out, const Type& v, DumpIndent, bool) { out += EnumTraits<E>::Text(v); }
  static uint64_t Footprint(const Type&) { return 0; }
};

template <class E>
using Enum8 = Enum<E, Byte>;
template <class E>
using Enum16 = Enum<E, Word16>;

// --- nested quanta ------------------------------------------------------------

template <class T, class P>
struct MemberBase {
  using Type = P;
  static void Dump(ncwstring& out, const Type& v, DumpIndent indent, bool brief) {
    out += DumpMember(indent, brief, v.Get());
  }
  static uint64_t Footprint(const Type& v) { return v ? v->Footprint() + 64 : 0; }
};

// A quantum of a known class (QtStr, QtBytes, a QtVectS, another message):
// its own encoding, or the Word32 0xFFFFFFFF when the member is empty. A
// decoder peeks at the size word; any other value makes a new T decode
// itself (not through the registry). Member<T> holds a RefPtr<T>,
// ConstMember<T> a RefPtrConst<T>: a message shared read-only between
// components holds its nested quanta as ConstMember.
template <class T, class P>
struct MemberOf : MemberBase<T, P> {
  using Type = P;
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
    if (!c.TakeObjects()) return Fail::Field;
    RefPtr<T> m(new T);
    if (!m->Decode(c).ok) return Fail::Field;
    v = m;
    return Fail::None;
  }
};

template <class T>
using Member = MemberOf<T, RefPtr<T>>;
template <class T>
using ConstMember = MemberOf<T, RefPtrConst<T>>;

// Whether two type names are the same text.
bool SameTypeName(SeqPtr<char> a, SeqPtr<char> b);

// The rule of a polymorphic field that takes any registered class.
struct AnyClass {
  static bool Allows(SeqPtr<char>) { return true; }
};

// The rule of an envelope whose content is one of the classes listed:
// AnyOf<OneOf<QtKroEvAuxError, QtKroEvAuxNr, QtKroEvAuxStr>>.
template <class... T>
struct OneOf {
  static bool Allows(SeqPtr<char> name) { return (SameTypeName(name, T::QtTypeId()) || ...); }
};

// The shared steps of the polymorphic fields (QuantumCodec.cpp). Decode
// reads the type name, asks allows(name) before anything is created, then
// creates the quantum through the registry and decodes it.
Fail EncodeAny(EncodeContext& c, const QuantumS* v, bool (*allows)(SeqPtr<char>));
Fail DecodeAny(DecodeContext& c, RefPtr<QuantumS>& out, bool (*allows)(SeqPtr<char>));

// A quantum of a class decided at run time: its registered type name (as
// EncodeString), then its encoding; an empty member is the Word32 0 alone.
// Rule::Allows(type name) says which classes the field takes; a name it
// refuses fails before the content is decoded ("Quantum type ID QtTrigger
// is not allowed here", then "Quantum type ID not allowed for m_content in
// QtKroRequest::Decode()"), and such a content is refused on encoding too.
// AnyOf<Rule> holds a RefPtrConst<QuantumS>; Any is the historical form
// with a RefPtr that takes every class.
template <class Rule, class P = RefPtrConst<QuantumS>>
struct AnyOf : MemberBase<QuantumS, P> {
  using Type = P;
  static Fail Encode(EncodeContext& c, const Type& v) { return EncodeAny(c, v.Get(), &Rule::Allows); }
  static Fail Decode(DecodeContext& c, Type& v) {
    RefPtr<QuantumS> q;
    const Fail f = DecodeAny(c, q, &Rule::Allows);
    if (f == Fail::None) v = q;
    return f;
  }
};

using Any = AnyOf<AnyClass, RefPtr<QuantumS>>;
using ConstAny = AnyOf<AnyClass>;

// A process-local quantum (a port, a socket, a handle): never written,
// emptied by Decode, but dumped and counted in the footprint.
template <class T>
struct Local : MemberBase<T, RefPtr<T>> {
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
  static constexpr unsigned kQtFieldCount = KRO_PP_COUNT(__VA_ARGS__);                   \
  static SeqPtr<char> QtTypeId() { return SeqPtr<char>(#Class); }                        \
  KRO_PP_FOR_EACH(KRO_QT_DECLARE_FIELD, ~, __VA_ARGS__)                                  \
  template <class V>                                                                     \
  static bool QtVisitFields(V&& v) {                                                     \
    return KRO_PP_FOR_EACH(KRO_QT_VISIT_FIELD, ~, __VA_ARGS__) true;                     \
  }                                                                                      \
  SeqPtr<char> GetTypeId() const override;                                               \
  uint64_t Footprint() const override;                                                   \
  ncwstring Dump(DumpIndent indent, bool brief) const override;                          \
  CodecResult Encode(EncodeContext& ctx) const override;                                 \
  CodecResult Decode(DecodeContext& ctx) override;

// As KRO_QUANTUM, and the constructors: the default one, and (for a class
// with fields) an explicit one taking every field in list order, local
// members included. Reference members take a reference of their own.
#define KRO_QUANTUM_WITH_CTOR(Class, footprint, ...)                                     \
  KRO_QUANTUM(Class, footprint __VA_OPT__(, ) __VA_ARGS__)                               \
  Class() = default;                                                                     \
  __VA_OPT__(explicit Class(KRO_PP_FOR_EACH_SEP(KRO_QT_CTOR_PARAM, ~, __VA_ARGS__))      \
             : KRO_PP_FOR_EACH_SEP(KRO_QT_CTOR_INIT, ~, __VA_ARGS__) {})

#define KRO_QT_DECLARE_FIELD(c, f) KRO_QT_DECLARE_FIELD_ f
#define KRO_QT_DECLARE_FIELD_(name, wireForm, ...) ::wire::wireForm::Type name{__VA_ARGS__};
#define KRO_QT_VISIT_FIELD(c, f) KRO_QT_VISIT_FIELD_ f
#define KRO_QT_VISIT_FIELD_(name, wireForm, ...) \
  v(::wire::Field<::wire::wireForm, &QtSelf::name>{}, SeqPtr<char>(#name)) &&
#define KRO_QT_CTOR_PARAM(c, f) KRO_QT_CTOR_PARAM_ f
#define KRO_QT_CTOR_PARAM_(name, wireForm, ...) const ::wire::wireForm::Type& name##_
#define KRO_QT_CTOR_INIT(c, f) KRO_QT_CTOR_INIT_ f
#define KRO_QT_CTOR_INIT_(name, wireForm, ...) name(name##_)
