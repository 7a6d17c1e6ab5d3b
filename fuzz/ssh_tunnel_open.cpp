// The server-to-client tunnel end point under arbitrary channel-open data
// from the server. Input: a flags byte (bit 0: the open data may end with a
// forwarding rule description; bit 1: no mode is configured; the other bits
// pick the partner's refusal reason), then the open data. The responder
// either ends with one of its decoding texts (class SshChnOpen, code 2),
// with "not initialized" (no mode) or with the port range check (class
// Strell), or hands the partner of ports mode the decoded origin and tunnel
// and, refused by it, answers the server with that refusal; it never
// accepts the channel here.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/SshRig.h"
#include "ssh/connection/StrellSshTunnelResponder.h"

using namespace sshtest;

namespace {

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::string openData(reinterpret_cast<const char*>(data + 1), size - 1);
  auto* t = new StrellSshTunnelResponder(u"forwarded-tcpip", 0, flags & 1);
  RefPtr<QtOutPort<QtSshTunnelResponderPorts>> partner(new QtOutPort<QtSshTunnelResponderPorts>);
  if (!(flags & 2)) t->SetPortsRequest(partner);
  InPort& setupIn = t->m_inSetup;
  InPort& openIn = t->m_inOpen;
  const OutPort& failureOut = t->m_outOpenFailure;
  const OutPort& cfmOut = t->m_outOpenCfm;
  RunRig(t, [&](SshRig& r) {
    StrellComponent::AutoInPort<QtSshTunnelResponderPorts> asked(&r, QuantaStore::kNeverFull);
    {
      StrellLinks l;
      l.Add(partner.Get(), &asked);
      r.GetController()->AddLinks(l);
    }
    RefPtr<QtSshChannelSetup> setup(new QtSshChannelSetup);
    setup->m_channelNr = 7;
    r.Feed(setupIn, setup);
    RefPtr<QtSshChannelOpen> open(new QtSshChannelOpen);
    open->m_type = RefPtrConst<QtStr>(Str("forwarded-tcpip").Get());
    open->m_data = RefPtrConst<QtBytes>(Bytes(openData).Get());
    r.Feed(openIn, open);
    bool refused = false;
    for (int round = 0; round < 200; ++round) {
      r.Sleep(1);
      InPort* in = &asked;
      if (RefPtr<QtSshTunnelResponderPorts> p = r.GetController()->GetQuantum(&in, 1).DynCast<QtSshTunnelResponderPorts>()) {
        KRO_FUZZ_CHECK(!(flags & 2));
        KRO_FUZZ_CHECK(p->m_originHost && p->m_originHost->size() <= StrellSshTunnelResponder::kMaxHostChars);
        KRO_FUZZ_CHECK(p->m_tunnelHost && p->m_tunnelHost->size() <= StrellSshTunnelResponder::kMaxHostChars);
        StrellComponent::AutoOutPort<QtError> no(&r);
        r.GetController()->LinkOutPort(&no, p->m_outError.Get());
        r.PutQuantum(no, r.MakeError(ErrCls::SshChnOpen, 1 + (flags >> 2) % 4, u"refused by the rule"));
      }
      for (const Out& o : r.Drain()) {
        if (QtError* e = o.As<QtError>()) {
          const std::string text = ErrorText(o);
          const bool decoding = e->m_cls == ErrCls::SshChnOpen && e->m_code == 2 &&
                                StartsWith(text, "StrellSshTunnelResponder: error decoding ");
          const bool strell = e->m_cls == ErrCls::Strell && e->m_code == 0 && StartsWith(text, "StrellSshTunnelResponder: ");
          KRO_FUZZ_CHECK(decoding || strell);
          return;
        }
        if (o.q.DynCast<QtSshChannelOpenFailure>()) {
          KRO_FUZZ_CHECK(!refused);
          refused = true;
        }
        KRO_FUZZ_CHECK(!o.q.DynCast<QtSshChannelOpenCfm>());
      }
      if (refused) return;
    }
    KRO_FUZZ_CHECK(false);  // neither refused nor ended
  });
  (void)failureOut;
  (void)cfmOut;
  return 0;
}
