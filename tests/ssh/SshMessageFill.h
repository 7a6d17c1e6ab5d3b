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
#include "ssh/messages/QtTerminalConfig.h"
#include "ssh/messages/SshConnectionInterfaces.h"
#include "ssh/messages/SshSigner.h"
#include "ssh/messages/SshWire.h"
#include "tests/framework/MessageFill.h"

namespace sshfill {

// Objects that the messages refer to but never write.
// A signer without a key: carried, never asked to sign.
class Signer : public SshSigner {
 public:
  Signer() : SshSigner(RefPtr<Xe::PkPriv>()) {}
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
struct IsObject : std::false_type {};
template <class T>
struct IsObject<wire::ssh::Object<T>> : std::true_type {};

class Filler : public msgfill::MessageFiller<Filler> {
 public:
  explicit Filler(bool withLocals) : m_withLocals(withLocals) {}

  RefPtr<QtStr> Leaf(msgfill::Kind<QtStr>, unsigned seed) {
    return RefPtr<QtStr>(new QtStr(seed % 2 ? SeqPtr<WCHAR>(u"t\u00e9xt, \u4e2d") : SeqPtr<WCHAR>(u"ssh-ed25519")));
  }
  RefPtr<QtCrypt> Leaf(msgfill::Kind<QtCrypt>, unsigned seed) {
    RefPtr<QtCrypt> c(new QtCrypt);
    const unsigned char secret[] = {'k', 'e', 'y', static_cast<unsigned char>(seed)};
    c->SetPlainOrThrow(SeqPtr<unsigned char>(secret, sizeof secret), u"test");
    return c;
  }
  RefPtr<QtBytes> Leaf(msgfill::Kind<QtBytes>, unsigned seed) {
    RefPtr<QtBytes> b(new QtBytes);
    for (unsigned i = 0; i < 3 + seed % 5; ++i) b->GetWritable().push_back(static_cast<unsigned char>(seed * 31 + i));
    return b;
  }

  template <class W, class V>
  void Fill(V& v, unsigned n, int depth) {
    if constexpr (msgfill::IsLocal<W>::value) {
      if (m_withLocals) v = new typename msgfill::RefOf<V>::type;
    } else if constexpr (IsObject<W>::value) {
      if (m_withLocals) v = NewObject(static_cast<typename msgfill::RefOf<V>::type*>(nullptr));
    } else if constexpr (std::is_same_v<W, wire::ssh::BytesContent>) {
      v = Make<QtBytes>(n, depth + 1);  // the one class this member takes
    } else if constexpr (std::is_same_v<V, RefPtrConst<QuantumS>>) {
      v = Make<QtSshKexStart>(n, depth + 1);  // a member of any registered class
    } else {
      FillCommon<W>(v, n, depth);
    }
  }

 private:
  bool m_withLocals;
};

// T with every field set; with withLocals also its reply ports and objects.
template <class T>
RefPtr<T> Make(bool withLocals, unsigned seed = 1) {
  return Filler(withLocals).Make<T>(seed);
}

// How many fields of C travel on the wire.
template <class C>
unsigned SerialisedFields() {
  unsigned n = 0;
  C::QtVisitFields([&](auto f, SeqPtr<char>) {
    using W = typename decltype(f)::Wire;
    if (!msgfill::IsLocal<W>::value && !IsObject<W>::value) ++n;
    return true;
  });
  return n;
}

}  // namespace sshfill
