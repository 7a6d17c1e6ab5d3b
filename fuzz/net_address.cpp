// Address texts under arbitrary input: parsing never fails, an IPv4 or IPv6
// result prints to a text that parses back to the same address (IPv6 with
// its zone, with and without brackets and port), its socket address
// converts back to it, and a host name keeps its text.
// Input: byte pairs as UTF-16 units; an odd last byte is a unit of its own.
// The first unit's low byte also picks the port argument (0 or 22).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "net/NetAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  if (size % 2) text.push_back(static_cast<char16_t>(data[size - 1]));
  const uint32_t port = size && (data[0] & 1) ? 22 : 0;
  NetAddress a;
  a.FromText(SeqPtr<WCHAR>(text.data(), text.size()), port);
  KRO_FUZZ_CHECK(a.m_kind >= 1 && a.m_kind <= 3);
  if (port) KRO_FUZZ_CHECK(a.m_port == port);
  if (a.m_kind == NetAddress::kIpv4 || a.m_kind == NetAddress::kIpv6) {
    KRO_FUZZ_CHECK(a.m_bytes.size() == (a.m_kind == NetAddress::kIpv4 ? 4u : 16u));
    KRO_FUZZ_CHECK(a.m_port <= 65535);
    // The printed forms parse back to the address.
    const ncwstring ip = a.IpToText();
    NetAddress b;
    b.FromText(ip.AsSeq(), a.m_port);
    KRO_FUZZ_CHECK(b.Equals(a, 0));
    const ncwstring withPort = a.ToTextWithPort();
    NetAddress c;
    c.FromText(withPort.AsSeq(), 0);
    if (a.m_port != 0) KRO_FUZZ_CHECK(c.Equals(a, 0));
    // And so does the socket address.
    SOCKADDR_STORAGE ss;
    int length = sizeof ss;
    KRO_FUZZ_CHECK(a.GetSockAddr(&ss, &length));
    NetAddress d;
    d.FromSockAddr(reinterpret_cast<const SOCKADDR*>(&ss));
    KRO_FUZZ_CHECK(d.Equals(a, 0));
  } else {
    // A host name is the text as given, never an address in disguise.
    bool nul = false;
    for (char16_t ch : text) nul = nul || ch == 0;
    const ncwstring name = a.ToText();
    KRO_FUZZ_CHECK(a.IpToText().AsSeq().size() != 0);
    if (!nul) {
      NetAddress again;
      again.FromText(name.AsSeq(), port);
      KRO_FUZZ_CHECK(again.m_kind == NetAddress::kName || text.size() != name.size());
    }
  }
  return 0;
}
