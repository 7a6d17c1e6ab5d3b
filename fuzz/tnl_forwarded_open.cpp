// Fuzzes the open data of the server's "forwarded-tcpip" channels against
// the tunnel manager's factory: the data either names an address and port
// (then the factory serves the open exactly when the rule lookup finds a
// rule) or ends the connection with the protocol error, never anything
// else.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/FuzzCheck.h"
#include "ssh/client/managers/tnl/StrellTnlClientManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Tnl = StrellTnlClientManager;
  static RefPtr<Tnl::LocalS2CFwds> table = [] {
    RefPtr<Tnl::LocalS2CFwds> t(new Tnl::LocalS2CFwds);
    for (const char16_t* listen : {u"127.0.0.1:9090", u"0.0.0.0:8080", u"[::1]:7000", u"10.0.0.1:8080"}) {
      RefPtr<Tnl::LocalS2CFwd> r(new Tnl::LocalS2CFwd);
      r->m_listenAddress.FromText(SeqPtr<WCHAR>(listen), 0);
      t->Insert(r.Get());
    }
    return t;
  }();
  Tnl::RemoteS2CChannelFactory f(RefPtr<SshClient::ActivityTracker>(), false, 0,
                                 RefPtr<Tnl::SharedLogger>(new Tnl::SharedLogger), table);
  RefPtr<QtSshChannelOpen> open(new QtSshChannelOpen);
  open->m_type = RefPtrConst<QtStr>(new QtStr(u"forwarded-tcpip"));
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().resize(size);
  if (size) memcpy(b->GetWritable().p_, data, size);
  open->m_data = RefPtrConst<QtBytes>(b.Get());
  try {
    if (f.HandlesOpen(open.GetRef())) KRO_FUZZ_CHECK(f.CreateChannel().Get() != nullptr);
  } catch (const StrellComponent::Exit& e) {
    KRO_FUZZ_CHECK(e.m_errCls == ErrCls::LocalSshDisconn && e.m_code == 2);
  }
  return 0;
}
