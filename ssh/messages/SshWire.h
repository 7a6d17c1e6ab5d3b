// The wire forms of the SSH message classes beyond the framework's own
// (framework/QuantumDecl.h), in the family's namespace wire::ssh:
//
//   Text           a text (QtStr): its encoding, FF FF FF FF when null
//   Bytes          a byte string (QtBytes), likewise
//   SecretBytes    key material: the encoding of Bytes, but a dump shows the
//                  size only ("<32 bytes>"), so no trace holds a key
//   Object<T>      a counted reference to a shared object that is not a
//                  quantum (a signer): never written, emptied by Decode,
//                  dumped "present" or "absent", not in the footprint
//
// SSH_QUANTUM_DEFINE(Class) defines the five operations of a class declared
// with KRO_QUANTUM_WITH_CTOR(Class, 0, ...): the generated ones, except that
// the footprint counts the object's own size (sizeof) instead of a constant.
#pragma once

#include "base/RefCountable.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"

// "present" for true, "absent" for false.
ncwstring PresentAbsentText(bool present);

namespace wire::ssh {

using Text = ConstMember<QtStr>;
using Bytes = ConstMember<QtBytes>;

struct SecretBytes : ConstMember<QtBytes> {
  static void Dump(ncwstring& out, const Type& v, DumpIndent, bool);
};

template <class T>
struct Object {
  using Type = RefPtr<T>;
  static Fail Encode(EncodeContext&, const Type&) { return Fail::None; }
  static Fail Decode(DecodeContext&, Type& v) {
    v.Reset();
    return Fail::None;
  }
  static void Dump(ncwstring& out, const Type& v, DumpIndent, bool) { out += PresentAbsentText(v.Get() != nullptr); }
  static uint64_t Footprint(const Type&) { return 0; }
};

}  // namespace wire::ssh

#define SSH_QUANTUM_DEFINE(Class)                                                                    \
  KRO_QUANTUM_DEFINE_ONLY(Class, GetTypeId, Dump, Encode, Decode)                                    \
  uint64_t Class::Footprint() const { return sizeof(Class) + ::QtCodec::Footprint(*this); }
