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
// a key; so does that of every key of a plug-in module's own (any key of a
// mount whose Provider names no built-in kind but those every mount has,
// and the keys below it): the module alone knows which of them hold a
// secret. The settings text of the log records uses the same rule
// (ValueByLength, ModuleOwn). The value of the node that comes right after
// a secret's, in the order of the settings text (the next node of a walk
// that takes each node before its children), shows by its length as well:
// its line may continue the secret, or be it. A plug-in module's own key
// alone on its line (no value, nothing below it: how the rest of a value
// wrapped onto the next line reads) is dumped, and recorded, without its
// name (NameShown).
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

  // The built-in provider kinds a mount's Provider value names; any other
  // value names a plug-in module.
  static constexpr const WCHAR* kProviderKinds[] = {u"StrellKroWin", u"StrellKroSftp", u"StrellKroEv",
                                                    u"StrellKroNull", u"StrellKroVirtual"};
  // The keys the process reads of every mount, whatever its kind. A plug-in
  // module's mount holds these and keys of the module's own.
  static constexpr const WCHAR* kMountKeys[] = {
      u"MountPath",       u"MountMode",  u"RootPath",      u"ShowEmptyDir", u"DelayInit",     u"FileShareBeh",
      u"FileShareUl",     u"FileShareDl", u"DirWhitelist", u"DirBlacklist", u"FileWhitelist", u"FileBlacklist",
      u"UnlimitedAccess", u"CreateRoot", u"MaxPathLength", u"PathMode",     u"DeleteIncompleteUploads"};

  // Whether a value is shown by its length alone: a secret's, or one of a
  // plug-in module's own keys (moduleOwn, as ModuleOwn tells).
  static bool ValueByLength(SeqPtr<WCHAR> name, bool moduleOwn) { return moduleOwn || IsSecretName(name); }
  // ValueByLength for nodes walked in the order of the settings text (each
  // node before its children): also the node right after a secret's
  // (afterSecret, which it sets for the next node).
  static bool ValueByLengthInOrder(SeqPtr<WCHAR> name, bool moduleOwn, bool& afterSecret) {
    const bool byLength = afterSecret || ValueByLength(name, moduleOwn);
    afterSecret = IsSecretName(name);
    return byLength;
  }
  // Whether the node's name is shown: not for one of a plug-in module's
  // own keys (moduleOwn) without a value and without settings below it,
  // whose word may be the rest of a wrapped value, perhaps a secret.
  static bool NameShown(const QtNameValueTree& node, bool moduleOwn) {
    return !moduleOwn || node.m_value || (node.m_nested && node.m_nested->Size() != 0);
  }
  // What a dump or record shows in place of a name that is not shown.
  static constexpr const WCHAR* kNameNotShown = u"<not shown>";
  // Whether child, under node (itself one of a module's own keys when
  // nodeOwn), is one of a plug-in module's own keys or lies below one.
  static bool ModuleOwn(const QtNameValueTree& node, bool nodeOwn, const QtNameValueTree& child);

 private:
  // afterSecret: whether the node dumped just before this one, in the
  // order of the text, is a secret's; set for the node after this one.
  ncwstring DumpAs(DumpIndent indent, bool brief, bool moduleOwn, bool& afterSecret) const;
};
