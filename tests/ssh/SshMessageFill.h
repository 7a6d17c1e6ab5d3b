// Messages of the SSH family with every field set to something other than
// its default, the same values on every call: numbers from the field's
// place, texts and bytes that are not empty, nested messages filled the same
// way, and (when asked) reply ports and a signer, which never travel.
#pragma once

#include <type_traits>

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtCrypt.h"
#include "framework/quanta/QtStr.h"
#include "ssh/messages/QtSshKexStart.h"
#include "ssh/messages/SshConnectionInterfaces.h"
#include "ssh/messages/SshSigner.h"
#include "ssh/messages/SshWire.h"

namespace sshfill {

// Objects that the messages refer to but never write.
class Signer : public SshSigner {
 public:
  bool ServesHostKeyAlg(SeqPtr<char>) const override { return true; }
};
class Stats : public SshChannelStats {
 public:
  uint64_t BytesReceived() const override { return 1; }
  uint64_t BytesSent() const override { return 2; }
};
class LocalFactory : public SshLocalChannelFactory {
 public:
  OwnPtr<StrellComponent> CreateChannel() override { return OwnPtr<StrellComponent>(); }
};
class HandlerFactory : public SshRequestHandlerFactory {
 public:
  bool HandlesRequest(const QtSshRequest&) const override { return false; }
  OwnPtr<StrellComponent> CreateHandler() override { return OwnPtr<StrellComponent>(); }
};
class RemoteFactory : public SshRemoteChannelFactory {
 public:
  bool HandlesOpen(const QtSshChannelOpen&) const override { return false; }
  OwnPtr<StrellComponent> CreateChannel() override { return OwnPtr<StrellComponent>(); }
};

inline SshSigner* NewObject(SshSigner*) { return new Signer; }
inline SshChannelStats* NewObject(SshChannelStats*) { return new Stats; }
inline SshLocalChannelFactory* NewObject(SshLocalChannelFactory*) { return new LocalFactory; }
inline SshRequestHandlerFactory* NewObject(SshRequestHandlerFactory*) { return new HandlerFactory; }
inline SshRemoteChannelFactory* NewObject(SshRemoteChannelFactory*) { return new RemoteFactory; }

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
template <class>
struct IsObject : std::false_type {};
template <class T>
struct IsObject<wire::ssh::Object<T>> : std::true_type {};

template <class T>
RefPtr<T> Make(bool withLocals, unsigned seed = 1);

template <class W, class V>
void Fill(V& v, unsigned n, bool withLocals) {
  if constexpr (std::is_same_v<V, bool>) {
    v = !v;  // the other value than the default
  } else if constexpr (std::is_integral_v<V>) {
    v = static_cast<V>(0x0101010101010101ull * (n % 250 + 2));
  } else if constexpr (std::is_enum_v<V>) {
    v = static_cast<V>(n % 200 + 1);
  } else if constexpr (IsLocal<W>::value) {
    if (withLocals) v = new typename RefOf<V>::type;
  } else if constexpr (IsObject<W>::value) {
    if (withLocals) v = NewObject(static_cast<typename RefOf<V>::type*>(nullptr));
  } else if constexpr (std::is_same_v<V, RefPtrConst<QuantumS>>) {
    v = Make<QtSshKexStart>(withLocals, n);  // a member of any registered class
  } else {
    v = Make<typename RefOf<V>::type>(withLocals, n);
  }
}

template <class T>
RefPtr<T> Make(bool withLocals, unsigned seed) {
  if constexpr (std::is_same_v<T, QtStr>) {
    return RefPtr<QtStr>(new QtStr(seed % 2 ? SeqPtr<WCHAR>(u"t\u00e9xt, \u4e2d") : SeqPtr<WCHAR>(u"ssh-ed25519")));
  } else if constexpr (std::is_same_v<T, QtCrypt>) {
    RefPtr<QtCrypt> c(new QtCrypt);
    const unsigned char secret[] = {'k', 'e', 'y', static_cast<unsigned char>(seed)};
    c->SetPlainOrThrow(SeqPtr<unsigned char>(secret, sizeof secret), u"test");
    return c;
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

// How many fields of C travel on the wire.
template <class C>
unsigned SerialisedFields() {
  unsigned n = 0;
  C::QtVisitFields([&](auto f, SeqPtr<char>) {
    using W = typename decltype(f)::Wire;
    if (!IsLocal<W>::value && !IsObject<W>::value) ++n;
    return true;
  });
  return n;
}

}  // namespace sshfill
