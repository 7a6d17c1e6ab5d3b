// QtTerminalConfig: a configuration exchanged with the terminal helper
// program in both directions; for ConsoleSettings the content is the console
// settings as bytes.
//
// The content arrives in another program's frames, so it is a QtBytes and
// nothing else: on the wire it is a type name and that class's encoding, and
// a name other than "QtBytes" is refused before anything is created
// ("Unrecognized quantum type ID decoded for m_content in
// QtTerminalConfig::Decode()"); a content of another class is not encoded
// either.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "ssh/messages/SshClientEnums.h"
#include "ssh/messages/SshWire.h"

namespace wire::ssh {

// A polymorphic member that takes only QtBytes (see above); an empty member
// is the Word32 0 alone.
struct BytesContent : MemberBase<QuantumS, RefPtrConst<QuantumS>> {
  using Type = RefPtrConst<QuantumS>;
  static Fail Encode(EncodeContext& c, const Type& v);
  static Fail Decode(DecodeContext& c, Type& v);
};

}  // namespace wire::ssh

class QtTerminalConfig : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtTerminalConfig, 0,
                        (m_type, Enum8<TerminalConfigType>),
                        (m_content, ssh::BytesContent))
};
