// SSH packet protection through the cryptography module, against libcrypto's
// own figures for the same primitives measured by `openssl speed` in the
// same run. Run by hand: ./bench_xe_packet (from the build folder, next to
// the module). Prints each pairing's throughput and its ratio to openssl.
#include "crypto/Xe.h"

#include "bench/OpensslSpeed.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kPayload = 16384;

struct Pairing {
  const char16_t* cipher;
  const char16_t* mac;
  const char* label;
};

const Pairing kPairings[] = {
    {u"aes128-gcm@openssh.com", u"", "aes128-gcm"},
    {u"aes256-ctr", u"hmac-sha2-256", "aes256-ctr+hmac-sha2-256"},
    {u"chacha20-poly1305@openssh.com", u"", "chacha20-poly1305"},
};

void BM_PacketEncrypt(benchmark::State& state) {
  const Pairing& p = kPairings[state.range(0)];
  Xe& xe = Xe::InstanceRef();
  Xe::SymInfoData info = xe.SymInfo(p.cipher, p.mac);
  std::vector<unsigned char> key(info.keyLength, 1), iv(info.ivLength, 2), macKey(info.macKeyLength, 3);
  RefPtr<Xe::Sym> sym = xe.CreateSym(p.cipher, p.mac, 0, SeqPtr<unsigned char>(key.data(), key.size()),
                                     SeqPtr<unsigned char>(iv.data(), iv.size()),
                                     SeqPtr<unsigned char>(macKey.data(), macKey.size()));
  // A packet of kPayload bytes after the length field, aligned as the
  // cipher asks (length field outside or inside the aligned part).
  size_t body = kPayload;
  if (!info.lengthOutside) body -= 4;
  std::vector<unsigned char> packet(4 + body, 0x5A);
  uint32_t len = static_cast<uint32_t>(body);
  packet[0] = static_cast<unsigned char>(len >> 24);
  packet[1] = static_cast<unsigned char>(len >> 16);
  packet[2] = static_cast<unsigned char>(len >> 8);
  packet[3] = static_cast<unsigned char>(len);
  packet[4] = 8;
  std::vector<unsigned char> out(packet.size() + 68);
  uint32_t seq = 0;
  for (auto _ : state) {
    DWORD n = static_cast<DWORD>(out.size());
    Xe::CheckResult(
        xe.XeSymMsgEncrypt(sym->Handle(), seq++, packet.data(), static_cast<DWORD>(packet.size()), out.data(), &n));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(packet.size()));
  state.SetLabel(p.label);
}
BENCHMARK(BM_PacketEncrypt)->DenseRange(0, 2)->MinTime(0.5)->Repetitions(kMeasurements);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  double gcm = OpensslSpeed("-evp aes-128-gcm", 16384);
  double ctr = OpensslSpeed("-evp aes-256-ctr", 16384);
  double hmac = OpensslSpeed("-hmac sha256", 16384);
  double chacha = OpensslSpeed("-evp chacha20-poly1305", 16384);
  double ctrHmac = SerialRate(ctr, hmac);
  const std::pair<const char*, double> peers[] = {
      {"aes128-gcm", gcm}, {"aes256-ctr+hmac-sha2-256", ctrHmac}, {"chacha20-poly1305", chacha}};
  std::printf("\n%-26s %14s %14s %7s\n", "pairing (16 KiB packets)", "module MB/s", "openssl MB/s", "ratio");
  for (const auto& [label, peer] : peers) {
    double mine = collector.Rate(std::string("BM_PacketEncrypt ") + label);
    std::printf("%-26s %14.1f %14.1f %7.3f\n", label, mine / 1e6, peer / 1e6, peer > 0 ? mine / peer : 0.0);
  }
  return 0;
}
