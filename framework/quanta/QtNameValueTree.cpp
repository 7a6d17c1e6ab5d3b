#include "framework/quanta/QtNameValueTree.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE_ONLY(QtNameValueTree, GetTypeId, Footprint, Encode, Decode)

bool QtNameValueTree::IsSecretName(SeqPtr<WCHAR> name) {
  // Any name that holds one of these words (ProxyPassword, KeyPassphrase,
  // ClientSecret, ...) ...
  for (SeqPtr<WCHAR> part : {SeqPtr<WCHAR>(u"password"), SeqPtr<WCHAR>(u"passphrase"), SeqPtr<WCHAR>(u"secret"),
                             SeqPtr<WCHAR>(u"privatekey")}) {
    SeqPtr<WCHAR> rest = name;
    rest.TakeUntilSeq(part, SeqCmpAsciiNoCase);
    if (!rest.empty()) return true;
  }
  // ... and these names themselves (a private key's bytes, the keyword
  // that keys the obfuscation of a connection).
  for (SeqPtr<WCHAR> secret : {SeqPtr<WCHAR>(u"KeyBlob"), SeqPtr<WCHAR>(u"ObfsKeyword")})
    if (CompareSeq(name, secret, SeqCmpAsciiNoCase) == 0) return true;
  return false;
}

namespace {

template <size_t N>
bool OneOf(const QtStr* text, const WCHAR* const (&words)[N]) {
  if (!text) return false;
  for (const WCHAR* w : words)
    if (text->AsSeq().Equals(SeqPtr<WCHAR>(w))) return true;
  return false;
}

}  // namespace

bool QtNameValueTree::ModuleOwn(const QtNameValueTree& node, bool nodeOwn, const QtNameValueTree& child) {
  if (nodeOwn) return true;
  // A mount of any kind but the built-in ones is a plug-in module's.
  const bool module = node.m_name && node.m_name->AsSeq().Equals(SeqPtr<WCHAR>(u"Provider")) && !OneOf(node.m_value.Get(), kProviderKinds);
  return module && !OneOf(child.m_name.Get(), kMountKeys);
}

ncwstring QtNameValueTree::Dump(DumpIndent indent, bool brief) const {
  bool afterSecret = false;
  return DumpAs(indent, brief, false, afterSecret);
}

ncwstring QtNameValueTree::DumpAs(DumpIndent indent, bool brief, bool moduleOwn, bool& afterSecret) const {
  const bool byLength =
      ValueByLengthInOrder(m_name ? m_name->AsSeq() : SeqPtr<WCHAR>(), moduleOwn, afterSecret);
  const bool nameShown = NameShown(*this, moduleOwn);
  return QtCodec::DumpWith(*this, indent, brief, [&](SeqPtr<char> field, ncwstring& out) {
    if (!nameShown && wire::SameTypeName(field, "m_name")) {
      out.append(SeqPtr<WCHAR>(kNameNotShown));
      return true;
    }
    if (byLength && wire::SameTypeName(field, "m_value")) {
      QtStr::DumpSecret(out, m_value.Get());
      return true;
    }
    if (!m_nested || !wire::SameTypeName(field, "m_nested")) return false;
    // The children as the list dumps them, each told whether it is one of
    // a module's own keys.
    const DumpIndent inner = indent.Nested();
    out += m_nested->GetTypeName();
    out.append(u", ", 2);
    AppendDecimal(out, m_nested->Size());
    out.append(u" objects", 8);
    for (uint64_t i = 0; i < m_nested->Size(); ++i) {
      const QtNameValueTree& child = *m_nested->At(i);
      out.push_back(u'\n');
      out += IndentText(inner);
      out.push_back(u'[');
      AppendDecimal(out, i);
      out.append(u"] ", 2);
      out += child.DumpAs(inner.Nested(), brief, ModuleOwn(*this, moduleOwn, child), afterSecret);
    }
    return true;
  });
}
