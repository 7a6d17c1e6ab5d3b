// The ECDH key-exchange handler under arbitrary SSH_MSG_KEX_ECDH_REPLY
// payloads. Whatever comes, the handler ends with a result or one error of
// its own (class 7): decoding never reads past the payload, and a host key
// is handed to the session only after all three fields decoded within their
// bounds.
// Input: byte 0 picks the curve, the rest is the reply's payload.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/SshRig.h"
#include "ssh/transport/StrellSshKexEcdhClient.h"

using namespace sshtest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char16_t* const kNames[] = {u"curve25519-sha256", u"ecdh-sha2-nistp256", u"ecdh-sha2-nistp521"};
  const char16_t* kex = kNames[data[0] % 3];
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);

  RefPtr<QtOutPort<QtSshHostKey>> reply(new QtOutPort<QtSshHostKey>());
  Factory_StrellSshKexEcdhClient factory(kex, reply);
  OwnPtr<StrellSshKexHandler> handler = factory.CreateHandler(kex);
  auto* h = static_cast<StrellSshKexEcdhClient*>(handler.Release());
  h->SetVerifiedHostKey(RefPtr<SshVerifiedHostKey>(new SshVerifiedHostKey));
  int ends = 0, asked = 0;
  RunRig(h, [&](SshRig& r) {
    // The session's host-key port, on the rig while the script runs.
    AnyInPort hostKeys(QuantumTypeIdOf<QtSshHostKey>());
    r.AddInPort(&hostKeys);
    struct Detach {
      SshRig& rig;
      InPort* port;
      ~Detach() { rig.RemoveInPortFromList(port); }
    } detach{r, &hostKeys};
    StrellLinks l;
    l.Add(reply.Get(), &hostKeys);
    r.GetController()->AddLinks(l);
    r.Push(h->m_inKexInfo, RefPtr<Quantum>(new QtSshKexInfo(1, Str("SSH-2.0-c"), Str("SSH-2.0-s"),
                                                            RefPtrConst<QtSshOutPacket>(), RefPtrConst<QtSshInPacket>(),
                                                            Str("kex"), Str("ssh-ed25519"), RefPtr<SshSigner>())));
    r.Push(h->m_inPacket, RefPtr<Quantum>(new QtSshInPacket(3, SshMsg::Kex31, Bytes(payload))));
    for (int i = 0; i < 1000 && ends == 0; ++i) {
      InPort* in = &hostKeys;
      if (RefPtr<QtSshHostKey> k = r.GetController()->GetQuantum(&in, 1).DynCast<QtSshHostKey>()) {
        ++asked;
        r.Reply(k->m_outHostKeyVerified, RefPtr<Quantum>(new QtSshHostKeyVerified));
      }
      for (const Out& o : r.Drain()) {
        if (auto* e = o.As<QtError>()) {
          // A host key or point the cryptography module refuses ends the
          // component with the module's own text; every other end is ours.
          if (ErrorText(o).rfind("Exception in component: Xe", 0) != 0) {
            KRO_FUZZ_CHECK(ErrorText(o).rfind("StrellSshKexEcdhClient: ", 0) == 0 ||
                           ErrorText(o).rfind("StrellSshKexHandler: ", 0) == 0);
            KRO_FUZZ_CHECK(e->m_cls == ErrCls::LocalSshDisconn);
          }
          ++ends;
        } else if (o.As<QtSshKexResult>()) {
          ++ends;
        }
      }
      if (ends == 0) r.Sleep(1);
    }
  });
  KRO_FUZZ_CHECK(ends == 1);
  KRO_FUZZ_CHECK(asked <= 1);
  return 0;
}
