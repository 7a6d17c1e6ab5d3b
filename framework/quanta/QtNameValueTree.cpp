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

ncwstring QtNameValueTree::Dump(DumpIndent indent, bool brief) const {
  const bool secret = m_name && IsSecretName(m_name->AsSeq());
  return QtCodec::DumpWith(*this, indent, brief, [&](SeqPtr<char> field, ncwstring& out) {
    if (!secret || !wire::SameTypeName(field, "m_value")) return false;
    QtStr::DumpSecret(out, m_value.Get());
    return true;
  });
}
