// QtNameValueTree: a node of a settings tree: a name, an optional value and
// an optional ordered list of child nodes. The SSH server hands this process
// its configuration in this form.
//
// A null m_nested (no child list) and an empty one are different values and
// both survive the wire. Children keep their order; several may share a
// name. Decoding recurses once per level; the decode contexts refuse input
// nested deeper than kMaxDecodeDepth frames (a tree level is two: the node
// and its child list), so a peer cannot run the stack out with a deep tree.
//
// The dump of a node whose name is a secret setting (IsSecretName: a name
// holding "password", "passphrase", "secret" or "privatekey", or the name
// "KeyBlob" or "ObfsKeyword", in any ASCII case) shows the length of its
// value only, so that a trace of a settings tree never shows a password or
// a key. The settings text of the log records uses the same rule.
#pragma once

#include "framework/QtVect.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtNameValueTree : public QuantumS {
  KRO_QUANTUM(QtNameValueTree, 80,
              (m_name, Member<QtStr>),
              (m_value, Member<QtStr>),
              (m_nested, Member<QtVectS<QtNameValueTree>>))

 public:
  QtNameValueTree() = default;
  QtNameValueTree(RefPtr<QtStr> name, RefPtr<QtStr> value, RefPtr<QtVectS<QtNameValueTree>> nested)
      : m_name(static_cast<RefPtr<QtStr>&&>(name)),
        m_value(static_cast<RefPtr<QtStr>&&>(value)),
        m_nested(static_cast<RefPtr<QtVectS<QtNameValueTree>>&&>(nested)) {}

  // Whether a setting of this name holds a secret (rule above).
  static bool IsSecretName(SeqPtr<WCHAR> name);
};
