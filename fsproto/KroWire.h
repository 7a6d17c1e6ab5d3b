// Wire forms of the file-system messages beyond the framework's own
// (framework/QuantumDecl.h), in the family's namespace wire::kro:
//
//   PeerFalse        a flag that only this process may set: written as it
//                    stands, read back as false whatever the byte says
//   SecretText       a text whose dump shows its length, never the text
//   RequestContent   the content of a request envelope: one of the 33
//                    request classes
//   ResponseContent  the content of a response envelope: one of the 12
//                    response classes
//   EvAuxContent     the content of an item of event-handler details
//
// The content forms check the type name before anything is created
// (AnyOf); the lists are in KroContentTypes.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroContentTypes.h"

namespace wire::kro {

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

// Passwords: the wire form of a text, but a dump shows only
// "<N characters>" (or null), so no trace or log can reveal them.
struct SecretText : ConstMember<QtStr> {
  static void Dump(ncwstring& out, const Type& v, DumpIndent, bool) {
    if (!v) {
      out.append(u"null", 4);
      return;
    }
    out.push_back(u'<');
    AppendDecimal(out, v->size());
    out.append(u" characters>", 12);
  }
};

using RequestContent = AnyOf<KroRequestContents>;
using ResponseContent = AnyOf<KroResponseContents>;
using EvAuxContent = AnyOf<KroEvAuxContents>;

}  // namespace wire::kro
