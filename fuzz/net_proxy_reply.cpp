// Proxy replies under arbitrary input: the proxy connector talks to a proxy
// on a loopback port that answers with the input, split into reads of a
// size the input chooses. Whatever comes, the connector ends: with success
// (and the rest of the bytes passed on) or with one error of its own.
// Input: byte 0 picks the protocol (SOCKS4, SOCKS5, HTTP CONNECT) and
// whether credentials are offered, byte 1 the size of each read (1 to 64
// bytes), the rest is what the proxy sends before it closes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz/FuzzCheck.h"
#include "net/StrellProxyConnector.h"
#include "fuzz/NetGraphSupport.h"

using namespace nettest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t type = data[0] % 3 + 1;
  const bool credentials = (data[0] & 4) != 0;
  const size_t step = data[1] % 64 + 1;
  const std::string reply(reinterpret_cast<const char*>(data + 2), size - 2);

  Listener proxy;
  std::thread peer([&] {
    const SOCKET s = accept(proxy.s, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    for (size_t pos = 0; pos < reply.size(); pos += step) {
      WSABUF buf{static_cast<ULONG>(std::min(step, reply.size() - pos)), const_cast<char*>(reply.data() + pos)};
      DWORD sent = 0;
      if (WSASend(s, &buf, 1, &sent, 0, nullptr, nullptr) != 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    shutdown(s, SD_SEND);
    // Take what the connector still sends until it closes.
    char sink[4096];
    for (;;) {
      WSABUF buf{sizeof sink, sink};
      DWORD got = 0, flags = 0;
      if (WSARecv(s, &buf, 1, &got, &flags, nullptr, nullptr) != 0 || got == 0) break;
    }
    closesocket(s);
  });

  RefPtr<QtConnect> c(new QtConnect);
  c->m_host = RefPtrConst<QtStr>(Str("fuzz.kro").Get());
  c->m_port = 22;
  RefPtr<QtConnectProxy> r(new QtConnectProxy);
  r->m_connect = RefPtrConst<QtConnect>(c.Get());
  r->m_proxyType = static_cast<ProxyType>(type);
  r->m_proxyHost = RefPtrConst<QtStr>(Str("127.0.0.1").Get());
  r->m_proxyPort = proxy.port;
  if (credentials) {
    r->m_proxyUser = RefPtrConst<QtStr>(Str("user").Get());
    RefPtr<QtCrypt> pass(new QtCrypt);
    pass->SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>("pw"), 2), u"fuzz");
    r->m_proxyPass = RefPtrConst<QtCrypt>(pass.Get());
  }
  int errors = 0, successes = 0;
  bool eofSent = false;
  {
    auto got = RunGraph(
        [&](NetRoot& self) {
          auto* p = new StrellProxyConnector;
          StrellLinks links;
          links.Add(&self.eofOut, &p->m_inEof);
          links.Add(&p->m_outSuccess, &self.succIn);
          links.Add(&p->m_outData, &self.bytesIn);
          links.Add(&p->m_outEof, &self.eofIn);
          links.Add(&p->m_outReaderExit, &self.errIn);
          links.Add(&p->m_outWriterExit, &self.errIn);
          self.Child(u"proxy", p, links);
          self.GetController()->Deliver(&p->m_inConnectProxy, RefPtr<Quantum>(r.Get()));
        },
        nullptr,
        [&](NetRoot& self, const RefPtr<Quantum>& q) {
          if (q.DynCast<QtConnectProxySuccess>()) {
            ++successes;
            if (!eofSent) {
              eofSent = true;
              self.PutQuantum(self.eofOut, RefPtr<QtEof>(new QtEof));
            }
          }
          if (RefPtr<QtError> e = q.DynCast<QtError>()) {
            const std::string text = Narrow(e->m_desc->AsSeq());
            // The connector's own errors, or its reader's and writer's.
            KRO_FUZZ_CHECK(text.rfind("StrellProxyConnector: ", 0) == 0 || text.rfind("StrellSocket", 0) == 0);
            if (text.rfind("StrellProxyConnector: ", 0) == 0) ++errors;
          }
        });
  }
  peer.join();
  KRO_FUZZ_CHECK(errors + successes == 1);
  return 0;
}
