#include "framework/quanta/QtNameValueTree.h"

#include "framework/QuantumCodec.h"

KRO_QUANTUM_DEFINE_ONLY(QtNameValueTree, GetTypeId, Footprint, Encode, Decode)

bool QtNameValueTree::IsSecretName(SeqPtr<WCHAR> name) {
  for (SeqPtr<WCHAR> secret : {SeqPtr<WCHAR>(u"Password"), SeqPtr<WCHAR>(u"KeyBlob"), SeqPtr<WCHAR>(u"ObfsKeyword")})
    if (CompareSeq(name, secret, SeqCmpAsciiNoCase) == 0) return true;
  return false;
}

ncwstring QtNameValueTree::Dump(DumpIndent indent, bool brief) const {
  const bool secret = m_name && IsSecretName(m_name->AsSeq());
  return QtCodec::DumpWith(*this, indent, brief, [&](SeqPtr<char> field, ncwstring& out) {
    if (!secret || !wire::SameTypeName(field, "m_value")) return false;
    QtStr::DumpSecret(out, m_value.Get());
    return true;
  });
}
