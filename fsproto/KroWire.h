// Wire forms of the file-system messages beyond the framework's own
// (framework/QuantumDecl.h):
//
//   ByteEnum<Traits>   a one-byte enumeration, dumped by name
//   PeerFalse          a flag that only this process may set: written as
//                      it stands, read back as false whatever the byte says
//   SecretText         a QtStr whose dump shows its length, never the text
//   Content<Allow>     the polymorphic content of an envelope, limited to
//                      the classes that Allow admits; the type name is
//                      checked before any object is created
#pragma once

#include "framework/QuantumCodec.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/FsEnumNames.h"

namespace wire {

template <class Traits>
struct ByteEnum {
  using Type = typename Traits::Type;
  static Fail Encode(EncodeContext& c, const Type& v) {
    return FieldResult(EncodeByte(c, static_cast<unsigned char>(v)));
  }
  static Fail Decode(DecodeContext& c, Type& v) {
    unsigned char x;
    const Fail f = FieldResult(DecodeByte(c, x));
    if (f == Fail::None) v = static_cast<Type>(x);
    return f;
  }
  static void Dump(ncwstring& out, const Type& v, DumpIndent, bool) { out += Traits::Text(v); }
  static uint64_t Footprint(const Type&) { return 0; }
};

// The internal flag of a request marks what the system does on its own
// account; a peer must not be able to claim it, so what arrives is read
// (and must be there) but not believed.
struct PeerFalse : Bool {
  static Fail Decode(DecodeContext& c, Type& v) {
    bool ignored;
    const Fail f = Bool::Decode(c, ignored);
    if (f == Fail::None) v = false;
    return f;
  }
};

// Passwords: the wire form of Member<QtStr>, but a dump shows only
// "<N characters>" (or null), so no trace or log can reveal them.
struct SecretText : Member<QtStr> {
  static void Dump(ncwstring& out, const Type& v, DumpIndent, bool) { QtStr::DumpSecret(out, v.Get()); }
};

// Allow: `static bool Admits(SeqPtr<char> typeName);`. A name outside the
// list fails as an unregistered one would ("Unrecognized quantum type ID
// decoded for m_content ..."), before anything is created or decoded.
template <class Allow>
struct Content : Any {
  static Fail Decode(DecodeContext& c, Type& v) {
    {
      UndoableDecodeContext peek(c);
      ncstring name;
      const bool read = DecodeString(peek, name).ok;
      peek.UndoRead(peek.Read());
      if (read && !name.empty() && !Allow::Admits(name.AsSeq())) return Fail::Unrecognized;
    }
    return Any::Decode(c, v);
  }
};

}  // namespace wire
