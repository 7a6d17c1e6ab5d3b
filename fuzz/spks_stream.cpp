// Fuzzes the reader of the public-key subsystem's packet stream: the input
// is one byte s that seeds the chunk sizes, then the server's bytes.
//
// The stream fed in chunks of those sizes must give exactly what it gives
// when fed at once (the same packets, the same error), and every packet
// read, written again, must read back as the same packet.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "ssh/client/managers/spks/SpksWire.h"

namespace {

std::vector<std::u16string> ReadAll(const uint8_t* data, size_t size, uint32_t seed) {
  SpksStreamReader r;
  std::vector<std::u16string> got;
  size_t at = 0;
  while (true) {
    RefPtr<QtSpksPacket> p;
    ncwstring error;
    const SpksStreamReader::Result res = r.Next(p, error);
    if (res == SpksStreamReader::Result::Packet) {
      const ncwstring d = p->Dump(DumpIndent{}, false);
      got.emplace_back(d.data(), d.size());
      if (p->m_type != SpksPacketType::Unrecognized) {
        // Written again, the packet reads back the same.
        datavect<unsigned char> bytes;
        ncwstring werror;
        KRO_FUZZ_CHECK(EncodeSpksPacket(p.GetRef(), bytes, werror));
        RefPtr<QtSpksPacket> again;
        KRO_FUZZ_CHECK(ParseSpksBody(SeqPtr<unsigned char>(bytes.p_ + 4, bytes.s_ - 4), again, werror) ==
                       SpksStreamReader::Result::Packet);
        const ncwstring d2 = again->Dump(DumpIndent{}, false);
        KRO_FUZZ_CHECK(std::u16string(d2.data(), d2.size()) == got.back());
      }
      continue;
    }
    if (res == SpksStreamReader::Result::Error) {
      got.emplace_back(u"ERROR ");
      got.back().append(error.data(), error.size());
      return got;
    }
    if (at == size) return got;
    size_t n = size - at;
    if (seed) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (seed >> 16) % 37);
    }
    r.Append(SeqPtr<unsigned char>(data + at, n));
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<std::u16string> whole = ReadAll(data + 1, size - 1, 0);
  KRO_FUZZ_CHECK(ReadAll(data + 1, size - 1, data[0] | 1u) == whole);
  return 0;
}
