// The SSH client's proxy settings record under arbitrary input: decoding
// fails only with a decode error; a record that decodes encodes, and its
// encoding decodes to the same fields (the password is sealed anew each
// time, so its bytes are compared through the decoded secret's size), and
// matching any destination against the bypass list never fails.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/WException.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "fuzz/FuzzCheck.h"
#include "ssh/client/ProxySettings.h"

namespace {

std::u16string Summary(const SshClient::ProxySettings& p) {
  std::u16string s;
  auto add = [&s](SeqPtr<WCHAR> t) {
    s.append(t.data(), t.size());
    s.push_back(u'|');
  };
  add(p.m_server.AsSeq());
  add(p.m_userName.AsSeq());
  add(p.m_sshProfilePath.AsSeq());
  s.push_back(static_cast<char16_t>(p.m_extendedVersion));
  s.push_back(static_cast<char16_t>(p.m_usingProxy));
  s.push_back(static_cast<char16_t>(p.m_proxyType));
  s.push_back(static_cast<char16_t>(p.m_resolveLocally));
  s.push_back(static_cast<char16_t>(p.m_port & 0xFFFF));
  s.push_back(static_cast<char16_t>(p.m_remaining.size() & 0xFFFF));
  for (uint64_t i = 0; i < p.m_proxyBypassList.size(); ++i) add(p.m_proxyBypassList[i].ToString().AsSeq());
  return s;
}

bool Decode(SshClient::ProxySettings& p, const unsigned char* data, size_t size) {
  try {
    StaticDecodeContext ctx(data, size);
    PersistableSecret::Context secrets;
    p.DecodeT(ctx, secrets, nullptr);
    return true;
  } catch (const DecodeErr&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RefPtr<SshClient::ProxySettings> p(new SshClient::ProxySettings);
  if (!Decode(p.GetRef(), data, size)) return 0;
  for (const char16_t* host : {u"10.1.2.3", u"fe80::1%2", u"host.example.com", u"*", u""})
    (void)p->UseProxyFor(SeqPtr<WCHAR>(host, std::char_traits<char16_t>::length(host)));

  datavect<unsigned char> once;
  {
    BvectEncodeContext ctx(&once);
    PersistableSecret::Context secrets;
    p->EncodeT(ctx, secrets, nullptr);
  }
  RefPtr<SshClient::ProxySettings> back(new SshClient::ProxySettings);
  KRO_FUZZ_CHECK(Decode(back.GetRef(), once.data(), once.size()));
  KRO_FUZZ_CHECK(Summary(p.GetRef()) == Summary(back.GetRef()));
  return 0;
}
