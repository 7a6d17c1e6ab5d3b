// The GSS key-exchange handler under arbitrary server packets, with a
// security package scripted by the tokens it is given (no Kerberos realm):
// the first byte of a server token picks the package's answer (complete or
// not, with or without a token of its own, with or without mutual
// authentication). Whatever comes, the handler ends with one error of its
// own (class 7; the MIC never verifies against the scripted context), the
// module's refusal of a group or host key the server sent, or a
// security-package failure (class 2); no host key or context is handed on
// without a result.
// Input: byte 0 picks the exchange (even: gss-group14-sha256, odd: the
// group exchange), byte 1 bit 0 negotiates the "null" host key; then
// packets, each a type byte, a 16-bit big-endian length and the payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/SshRig.h"
#include "ssh/transport/StrellSshKexSspiClient.h"

using namespace sshtest;

namespace {

// Handles that no security package knows: releasing them is refused
// harmlessly.
constexpr ULONG_PTR kFake = 0x46555A5A;

class ScriptedApi : public SshSspiApi {
 public:
  SECURITY_STATUS AcquireCredentialsHandle(LPCSTR, LPCSTR, ULONG, void*, void*, void*, void*, PCredHandle credential,
                                           PTimeStamp) override {
    *credential = {1, kFake};
    return SEC_E_OK;
  }
  SECURITY_STATUS InitializeSecurityContext(PCredHandle, PCtxtHandle context, LPCSTR, ULONG, ULONG, ULONG,
                                            PSecBufferDesc input, ULONG, PCtxtHandle newContext, PSecBufferDesc output,
                                            ULONG* contextAttr, PTimeStamp) override {
    SecBuffer& out = output->pBuffers[0];
    if (!context) {
      *newContext = {2, kFake};
      out.cbBuffer = 4;
      std::memcpy(out.pvBuffer, "init", 4);
      *contextAttr = 0;
      return SEC_I_CONTINUE_NEEDED;
    }
    const SecBuffer& in = input->pBuffers[0];
    if (in.cbBuffer == 0) return SEC_E_INVALID_TOKEN;
    const uint8_t b = static_cast<const uint8_t*>(in.pvBuffer)[0];
    *contextAttr = (b & 0x10) ? ISC_RET_INTEGRITY : (ISC_RET_INTEGRITY | ISC_RET_MUTUAL_AUTH);
    out.cbBuffer = (b & 1) ? 3 : 0;
    if (out.cbBuffer) std::memcpy(out.pvBuffer, "tok", 3);
    return (b & 2) ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char16_t* kex = (data[0] & 1) ? u"gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g=="
                                      : u"gss-group14-sha256-toWM5Slw5Ew8Mqkay+al2g==";
  const bool nullHostKey = data[1] & 1;
  const std::vector<FuzzPacket> packets = SplitPackets(data + 2, size - 2);

  RefPtr<QtOutPort<QtSshHostKey>> reply(new QtOutPort<QtSshHostKey>());
  RefPtr<QtOutPort<QtSspiResult>> sspi(new QtOutPort<QtSspiResult>());
  RefPtr<QtOutPort<QtSshKexGssError>> gssError(new QtOutPort<QtSshKexGssError>());
  Factory_StrellSshKexSspiClient factory(false, sspi, kex, GexParams(), Str("host/server"), reply, gssError);
  factory.SetApi(RefPtr<SshSspiApi>(new ScriptedApi));
  OwnPtr<StrellSshKexHandler> handler = factory.CreateHandler(kex);
  auto* h = static_cast<StrellSshKexSspiClient*>(handler.Release());
  h->SetVerifiedHostKey(RefPtr<SshVerifiedHostKey>(new SshVerifiedHostKey));
  int ends = 0, results = 0, asked = 0, contexts = 0;
  RunRig(h, [&](SshRig& r) {
    AnyInPort hostKeys(QuantumTypeIdOf<QtSshHostKey>());
    AnyInPort results_(QuantumTypeIdOf<QtSspiResult>());
    AnyInPort errors(QuantumTypeIdOf<QtSshKexGssError>());
    for (InPort* p : {static_cast<InPort*>(&hostKeys), static_cast<InPort*>(&results_), static_cast<InPort*>(&errors)})
      r.AddInPort(p);
    struct Detach {
      SshRig& rig;
      std::vector<InPort*> ports;
      ~Detach() {
        for (InPort* p : ports) rig.RemoveInPortFromList(p);
      }
    } detach{r, {&hostKeys, &results_, &errors}};
    StrellLinks l;
    l.Add(reply.Get(), &hostKeys);
    l.Add(sspi.Get(), &results_);
    l.Add(gssError.Get(), &errors);
    r.GetController()->AddLinks(l);
    r.Push(h->m_inKexInfo,
           RefPtr<Quantum>(new QtSshKexInfo(1, Str("SSH-2.0-c"), Str("SSH-2.0-s"), RefPtrConst<QtSshOutPacket>(),
                                            RefPtrConst<QtSshInPacket>(), Str(Narrow(SeqPtr<WCHAR>(kex))),
                                            nullHostKey ? RefPtr<QtStr>() : Str("ssh-ed25519"), RefPtr<SshSigner>())));
    uint32_t seq = 3;
    for (const FuzzPacket& p : packets)
      r.Push(h->m_inPacket, RefPtr<Quantum>(new QtSshInPacket(seq++, static_cast<SshMsg>(p.type), Bytes(p.payload))));
    for (int i = 0; i < 40 && ends == 0; ++i) {
      InPort* in[] = {&hostKeys, &results_, &errors};
      for (int k = 0; k < 3; ++k) {
        while (RefPtr<Quantum> q = r.GetController()->GetQuantum(&in[k], 1)) {
          if (k == 0) ++asked;
          if (k == 1) ++contexts;
        }
      }
      for (const Out& o : r.Drain()) {
        if (auto* e = o.As<QtError>()) {
          const std::string text = ErrorText(o);
          const bool own = e->m_cls == ErrCls::LocalSshDisconn && (text.rfind("StrellSshKexSspiClient: ", 0) == 0 ||
                                                                   text.rfind("StrellSshKexHandler: ", 0) == 0);
          // The module's refusal of a group or host key the server sent.
          const bool groupRefused = text.rfind("Exception in component: XeDhInit: ", 0) == 0 ||
                                    text.rfind("Exception in component: XePkPubInit: ", 0) == 0;
          const bool package = e->m_cls == ErrCls::WinApi;
          KRO_FUZZ_CHECK(own || groupRefused || package);
          ++ends;
        } else if (o.As<QtSshKexResult>()) {
          ++ends;
          ++results;
        }
      }
      if (ends == 0 && i > 20) break;
      if (ends == 0) r.Sleep(1);
    }
  });
  KRO_FUZZ_CHECK(ends <= 1);
  // The scripted context has no MIC to check against: no exchange ends
  // with a result, no host key or context is handed on.
  KRO_FUZZ_CHECK(results == 0);
  KRO_FUZZ_CHECK(asked == 0);
  KRO_FUZZ_CHECK(contexts == 0);
  return 0;
}
