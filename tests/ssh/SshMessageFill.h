// Messages of the SSH family with every field set to something other than
// its default, the same values on every call: numbers from the field's
// place, texts and bytes that are not empty, nested messages filled the same
// way, and (when asked) reply ports and a signer, which never travel.
#pragma once

#include <type_traits>

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "ssh/messages/SshSigner.h"
#include "ssh/messages/SshWire.h"

namespace sshfill {

class Signer : public SshSigner {
 public:
  bool ServesHostKeyAlg(SeqPtr<char>) const override { return true; }
};

template <class>
struct RefOf;
template <class T>
struct RefOf<RefPtr<T>> {
  using type = T;
};
template <class T>
struct RefOf<RefPtrConst<T>> {
  using type = T;
};

template <class>
struct IsLocal : std::false_type {};
template <class T>
struct IsLocal<wire::Local<T>> : std::true_type {};
template <class T>
struct IsLocal<wire::ssh::Object<T>> : std::true_type {};

template <class T>
RefPtr<T> Make(bool withLocals, unsigned seed = 1);

template <class W, class V>
void Fill(V& v, unsigned n, bool withLocals) {
  if constexpr (std::is_same_v<V, bool>) {
    v = true;
  } else if constexpr (std::is_integral_v<V>) {
    v = static_cast<V>(0x0101010101010101ull * (n % 250 + 2));
  } else if constexpr (std::is_enum_v<V>) {
    v = static_cast<V>(n % 200 + 1);
  } else if constexpr (IsLocal<W>::value) {
    if (withLocals) {
      if constexpr (std::is_same_v<W, wire::ssh::Object<SshSigner>>)
        v = new Signer;
      else
        v = new typename RefOf<V>::type;
    }
  } else {
    v = Make<typename RefOf<V>::type>(withLocals, n);
  }
}

template <class T>
RefPtr<T> Make(bool withLocals, unsigned seed) {
  if constexpr (std::is_same_v<T, QtStr>) {
    return RefPtr<QtStr>(new QtStr(seed % 2 ? SeqPtr<WCHAR>(u"t\u00e9xt, \u4e2d") : SeqPtr<WCHAR>(u"ssh-ed25519")));
  } else if constexpr (std::is_same_v<T, QtBytes>) {
    RefPtr<QtBytes> b(new QtBytes);
    for (unsigned i = 0; i < 3 + seed % 5; ++i) b->GetWritable().push_back(static_cast<unsigned char>(seed * 31 + i));
    return b;
  } else {
    RefPtr<T> c(new T);
    unsigned n = seed * 7;
    T::QtVisitFields([&](auto f, SeqPtr<char>) {
      using F = decltype(f);
      Fill<typename F::Wire>(c.GetRef().*F::ptr, ++n, withLocals);
      return true;
    });
    return c;
  }
}

}  // namespace sshfill
