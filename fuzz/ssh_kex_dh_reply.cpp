// The Diffie-Hellman key-exchange handler under arbitrary server packets.
// Whatever comes, the handler ends with a result or one error: its own
// (class 7, or the session's relayed one), or the cryptography module's
// refusal of a group or host key the server sent; decoding never reads past
// a payload, a group outside the requested range never gets e, and the
// session is asked about at most one host key.
// Input: byte 0 picks the exchange (even: group 14, odd: the group exchange
// with sha256); then packets, each a type byte, a 16-bit big-endian length
// and that many payload bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/SshRig.h"
#include "ssh/transport/StrellSshKexDhClient.h"

using namespace sshtest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char16_t* kex = (data[0] & 1) ? u"diffie-hellman-group-exchange-sha256" : u"diffie-hellman-group14-sha256";
  const std::vector<FuzzPacket> packets = SplitPackets(data + 1, size - 1);

  RefPtr<QtOutPort<QtSshHostKey>> reply(new QtOutPort<QtSshHostKey>());
  Factory_StrellSshKexDhClient factory(kex, GexParams(), reply);
  OwnPtr<StrellSshKexHandler> handler = factory.CreateHandler(kex);
  auto* h = static_cast<StrellSshKexDhClient*>(handler.Release());
  h->SetVerifiedHostKey(RefPtr<SshVerifiedHostKey>(new SshVerifiedHostKey));
  int ends = 0, asked = 0;
  bool sentE = false, rangeRefused = false;
  RunRig(h, [&](SshRig& r) {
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
                                                            Str(Narrow(SeqPtr<WCHAR>(kex))), Str("ssh-ed25519"), RefPtr<SshSigner>())));
    uint32_t seq = 3;
    for (const FuzzPacket& p : packets)
      r.Push(h->m_inPacket, RefPtr<Quantum>(new QtSshInPacket(seq++, static_cast<SshMsg>(p.type), Bytes(p.payload))));
    for (int i = 0; i < 1000 && ends == 0; ++i) {
      InPort* in = &hostKeys;
      if (RefPtr<QtSshHostKey> k = r.GetController()->GetQuantum(&in, 1).DynCast<QtSshHostKey>()) {
        ++asked;
        r.Reply(k->m_outHostKeyVerified, RefPtr<Quantum>(new QtSshHostKeyVerified));
      }
      for (const Out& o : r.Drain()) {
        if (auto* e = o.As<QtError>()) {
          const std::string text = ErrorText(o);
          const bool own = e->m_cls == ErrCls::LocalSshDisconn && (text.rfind("StrellSshKexDhClient: ", 0) == 0 ||
                                                                   text.rfind("StrellSshKexHandler: ", 0) == 0);
          // The module's refusal of a group or host key the server sent.
          const bool groupRefused = text.rfind("Exception in component: XeDhInit: ", 0) == 0 ||
                                    text.rfind("Exception in component: XePkPubInit: ", 0) == 0;
          KRO_FUZZ_CHECK(own || groupRefused);
          rangeRefused = text.find("bits was requested") != std::string::npos;
          ++ends;
        } else if (auto* pkt = o.As<QtSshOutPacket>()) {
          if (pkt->m_type == SshMsg::Kex32) sentE = true;
        } else if (o.As<QtSshKexResult>()) {
          ++ends;
        }
      }
      // Without more packets the handler waits: that is an end too.
      if (ends == 0 && i > 20) break;
      if (ends == 0) r.Sleep(1);
    }
  });
  KRO_FUZZ_CHECK(ends <= 1);
  // e goes out only for a group inside the requested range.
  KRO_FUZZ_CHECK(!(sentE && rangeRefused));
  KRO_FUZZ_CHECK(asked <= 1);
  return 0;
}
