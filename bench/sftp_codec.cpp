// SFTP wire codec speed: decode and encode of the packets on every
// transfer's path, against a memcpy of the same bytes measured in the same
// run.
//
//   read      a READ request (version 3)
//   write32k  a WRITE request carrying 32 KiB (version 3)
//   data32k   a DATA reply carrying 32 KiB (version 6, end-of-file flag)
//   names100  a NAME reply of 100 entries (version 3 with long names)
//   names100v6  the same in version 6 (owner, group, subsecond times)
//
// Decoding works as the front end does: from the bytes the pipe delivered,
// with the payloads of WRITE and DATA shown in place. At the end the ratios
// codec time / memcpy time and the packets per second are printed, both
// from CPU time (single-threaded cases; steadier than wall time on a shared
// machine).
#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sftp/codec/SftpDecoder.h"
#include "sftp/codec/SftpEncoder.h"
#include "sftp/messages/SftpMessages.h"

namespace {

struct Case {
  const char* name;
  uint32_t version;
};
const Case kCases[] = {{"read", 3}, {"write32k", 3}, {"data32k", 6}, {"names100", 3}, {"names100v6", 6}};

RefPtr<QtBytes> Bytes(size_t n, unsigned char seed) {
  RefPtr<QtBytes> b(new QtBytes);
  datavect<unsigned char>& v = b->GetWritable();
  v.resize(n);
  for (size_t i = 0; i < n; ++i) v.p_[i] = static_cast<unsigned char>(i * 7 + seed);
  return b;
}

RefPtr<QtStr> Str(const char16_t* s) { return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(s))); }

RefPtr<QtSftpPacket> Make(int which) {
  const RefPtr<QtBytes> handle = Bytes(8, 1);
  switch (which) {
    case 0:
      return RefPtr<QtSftpPacket>(new QtSftpPacket(7, kSftpRead, RefPtr<QuantumS>(new QtSftpRead(handle, 1 << 20, 32768))));
    case 1:
      return RefPtr<QtSftpPacket>(
          new QtSftpPacket(7, kSftpWrite, RefPtr<QuantumS>(new QtSftpWrite(handle, 1 << 20, Bytes(32768, 3)))));
    case 2:
      return RefPtr<QtSftpPacket>(new QtSftpPacket(7, kSftpData, RefPtr<QuantumS>(new QtSftpData(Bytes(32768, 5), true))));
    default: {
      RefPtr<QtVectS<QtSftpName>> names(new QtVectS<QtSftpName>);
      for (int i = 0; i < 100; ++i) {
        RefPtr<QtSftpAttrs> a(new QtSftpAttrs);
        a->m_validAttrFlags = kSftpAttrSize | kSftpAttrUidGid | kSftpAttrPermissions | kSftpAttrAccessTime |
                              kSftpAttrModifyTime | kSftpAttrOwnerGroup | kSftpAttrSubsecondTimes;
        a->m_type = i % 10 ? kSftpTypeRegular : kSftpTypeDirectory;
        a->m_size = 1000u * i;
        a->m_uid = 1000;
        a->m_gid = 100;
        a->m_owner = Str(u"alice");
        a->m_group = Str(u"staff");
        a->m_permissions = 0x1A4;
        a->m_accessTime = 1796547900 + i;
        a->m_modifyTime = 1796547900 + i;
        char16_t name[32] = u"document-0000.txt";
        name[9] = u'0' + i / 1000;
        name[10] = u'0' + i / 100 % 10;
        name[11] = u'0' + i / 10 % 10;
        name[12] = u'0' + i % 10;
        names->Add(RefPtr<QtSftpName>(new QtSftpName(Str(name), a)));
      }
      return RefPtr<QtSftpPacket>(new QtSftpPacket(7, kSftpNames, RefPtr<QuantumS>(new QtSftpNames(names, true))));
    }
  }
}

RefPtr<QtBytes> Encoded(int which) {
  RefPtr<QtBytes> out(new QtBytes);
  BvectEncodeContext ctx(&out->GetWritable());
  SftpEncoder::Encode(ctx, kCases[which].version, SftpEncoder::kServerMaximum, Make(which).GetRef(), 0);
  return out;
}

void BM_Encode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  RefPtr<QtSftpPacket> p = Make(which);
  datavect<unsigned char> out;
  out.reserve(64 * 1024);
  for (auto _ : state) {
    out.s_ = 0;
    BvectEncodeContext ctx(&out);
    benchmark::DoNotOptimize(SftpEncoder::Encode(ctx, kCases[which].version, SftpEncoder::kServerMaximum, p.GetRef(), 0));
    benchmark::DoNotOptimize(out.p_);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Decode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const RefPtr<QtBytes> in = Encoded(which);
  for (auto _ : state) {
    RefPtr<QtSftpPacket> p(new QtSftpPacket);
    StaticDecodeContext ctx(in->GetData());
    benchmark::DoNotOptimize(
        SftpDecoder::Decode(ctx, kCases[which].version, SftpDecoder::kServerLimit, p.GetRef(), 0, in));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Memcpy(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const RefPtr<QtBytes> in = Encoded(which);
  const SeqPtr<unsigned char> src = in->GetData();
  std::vector<unsigned char> out(src.size());
  for (auto _ : state) {
    std::memcpy(out.data(), src.data(), src.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_Encode)->DenseRange(0, 4);
BENCHMARK(BM_Decode)->DenseRange(0, 4);
BENCHMARK(BM_Memcpy)->DenseRange(0, 4);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\npackets per second, and ratio to memcpy of the same bytes (1.0 = memcpy):\n");
  for (int which = 0; which < 5; ++which) {
    const std::string arg = "/" + std::to_string(which);
    const double peer = reporter.times["BM_Memcpy" + arg];
    const double enc = reporter.times["BM_Encode" + arg];
    const double dec = reporter.times["BM_Decode" + arg];
    if (peer <= 0 || enc <= 0 || dec <= 0) continue;
    std::printf("  %-11s v%u %6llu bytes: encode %9.0f/s (%.2fx), decode %9.0f/s (%.2fx)\n", kCases[which].name,
                kCases[which].version, static_cast<unsigned long long>(Encoded(which)->GetData().size()), 1e9 / enc,
                enc / peer, 1e9 / dec, dec / peer);
  }
  benchmark::Shutdown();
  return 0;
}
