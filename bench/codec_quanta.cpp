// Encode and decode speed of quanta, against a plain memcpy of the same
// bytes measured in the same run.
//
//   small   a typical small request: three numbers, a path and a handle
//   bytes32k  a QtBytes of 32 KiB (the unit of file data)
//
// Each case runs an encode into a reused byte vector, a decode from the
// encoded bytes, and the memcpy peer over the same number of bytes; at the
// end the ratios codec time / memcpy time are printed (1.0 would be as fast
// as the copy the wire form needs anyway).
#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/QuantumCodec.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"

namespace {

class QtBenchRequest : public QuantumS {
  KRO_QUANTUM(QtBenchRequest, 80,
              (m_id, Word32, 0),
              (m_offset, Word64, 0),
              (m_flags, Word32, 0),
              (m_path, Member<QtStr>),
              (m_handle, Member<QtBytes>))
};
KRO_QUANTUM_DEFINE(QtBenchRequest)

RefPtr<QuantumS> MakeSmall() {
  RefPtr<QtBenchRequest> r(new QtBenchRequest);
  r->m_id = 42;
  r->m_offset = 1u << 20;
  r->m_flags = 3;
  r->m_path = new QtStr(u"/home/user/documents/report-2026.txt");
  r->m_handle = new QtBytes;
  r->m_handle->GetWritable().append(reinterpret_cast<const unsigned char*>("handle01"), 8);
  return RefPtr<QuantumS>(r.Get());
}

RefPtr<QuantumS> MakeBytes32k() {
  RefPtr<QtBytes> b(new QtBytes);
  std::vector<unsigned char> data(32 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  b->GetWritable().append(data.data(), data.size());
  return RefPtr<QuantumS>(b.Get());
}

RefPtr<QuantumS> Make(int which) { return which == 0 ? MakeSmall() : MakeBytes32k(); }
RefPtr<QuantumS> MakeEmpty(int which) {
  return which == 0 ? RefPtr<QuantumS>(new QtBenchRequest) : RefPtr<QuantumS>(new QtBytes);
}

std::vector<unsigned char> Encoded(int which) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  Make(which)->Encode(ctx);
  return std::vector<unsigned char>(out.p_, out.p_ + ctx.Committed());
}

void BM_Encode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  RefPtr<QuantumS> q = Make(which);
  datavect<unsigned char> out;
  out.reserve(64 * 1024);
  uint64_t n = 0;
  for (auto _ : state) {
    out.s_ = 0;
    BvectEncodeContext ctx(&out);
    n = q->Encode(ctx).size;
    benchmark::DoNotOptimize(out.p_);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Decode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::vector<unsigned char> in = Encoded(which);
  for (auto _ : state) {
    // As a receiver does it: a new empty quantum per message, released again.
    RefPtr<QuantumS> q = MakeEmpty(which);
    StaticDecodeContext ctx(in.data(), in.size());
    benchmark::DoNotOptimize(q->Decode(ctx));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::vector<unsigned char> in = Encoded(which);
  std::vector<unsigned char> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

BENCHMARK(BM_Encode)->Arg(0)->Arg(1);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(false);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* names[] = {"small", "bytes32k"};
  std::printf("\nratio to memcpy of the same bytes (lower is better, 1.0 = memcpy):\n");
  for (int which = 0; which < 2; ++which) {
    const std::string arg = "/" + std::to_string(which);
    const double peer = reporter.times["BM_Memcpy" + arg];
    if (peer <= 0) continue;
    std::printf("  %-9s %zu bytes: encode %.1fx, decode %.1fx\n", names[which], Encoded(which).size(),
                reporter.times["BM_Encode" + arg] / peer, reporter.times["BM_Decode" + arg] / peer);
  }
  benchmark::Shutdown();
  return 0;
}
