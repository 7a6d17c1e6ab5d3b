// Small helpers shared by the components of the SSH transport: typed takes
// from one in-port, and the parts of a QtSshKeyMaterial as views.
#pragma once

#include "framework/StrellCtlST.h"
#include "ssh/messages/QtSshKeyMaterial.h"

namespace SshUtil {

// The next quantum of the port, or null when it holds none.
template <class T>
RefPtr<T> Take(StrellCtlST* ctl, InPort& port) {
  InPort* p = &port;
  return ctl->GetQuantum(&p, 1).DynCast<T>();
}

// The next quantum of the port, waiting for one.
template <class T>
RefPtr<T> WaitFor(StrellCtlST* ctl, InPort& port) {
  InPort* p = &port;
  return ctl->WaitQuantum(&p, 1).DynCast<T>();
}

inline SeqPtr<WCHAR> TextOf(const RefPtrConst<QtStr>& s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }
inline SeqPtr<unsigned char> BytesOf(const RefPtrConst<QtBytes>& b) {
  return b ? b->GetData() : SeqPtr<unsigned char>();
}

// Hands the key material of one direction to a decryptor or encryptor.
template <class Cryptor>
void ApplyKeyMaterial(Cryptor& c, const QtSshKeyMaterial& k) {
  c.ApplyKeyMaterial(TextOf(k.m_cipherAlg), BytesOf(k.m_iv), BytesOf(k.m_cipherKey), TextOf(k.m_macAlg),
                     BytesOf(k.m_macKey), TextOf(k.m_comprAlg));
}

}  // namespace SshUtil
