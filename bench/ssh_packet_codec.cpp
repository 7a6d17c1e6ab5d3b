// 32 KiB SSH packets through the packet encoder and the packet decoder (the
// components, under the controller, one packet in and one out per
// iteration), against libcrypto's own rates for the same primitives measured
// by `openssl speed` in the same run (`-decrypt` for the decoder). Run by
// hand: ./bench_ssh_packet_codec (from the build folder, next to the
// module). Prints each pairing's throughput and its ratio to openssl. On a
// shared machine, pin it: `taskset -c N nice -n -5 ./bench_ssh_packet_codec`
// (openssl, started by the bench, inherits the core and the priority, so
// both sides run on the same core).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/OpensslSpeed.h"
#include "tests/ssh/SshCodecTestUtil.h"
#include "ssh/messages/QtSshVersionVerified.h"
#include "ssh/transport/StrellSshPacketDecoder.h"
#include "ssh/transport/StrellSshPacketEncoder.h"

using namespace sshtest;

namespace {

constexpr size_t kData = 32768;     // message data per packet

struct Pairing {
  const char16_t* cipher;
  const char16_t* mac;
  const char* label;
};

const Pairing kPairings[] = {
    {u"aes128-gcm@openssh.com", u"", "aes128-gcm"},
    {u"chacha20-poly1305@openssh.com", u"", "chacha20-poly1305"},
    {u"aes256-ctr", u"hmac-sha2-256-etm@openssh.com", "aes256-ctr+hmac-sha2-256-etm"},
};

// The decryption rows: every pairing with 32 KiB packets (rated against
// openssl), and with kSmall bytes of data, which shows the fixed cost of a
// packet (its nonce, key block, tag, the component's quanta; no peer).
constexpr size_t kSmall = 256;

void Rows(benchmark::internal::Benchmark* b) {
  for (int64_t p = 0; p < 3; ++p) b->Args({p, int64_t(kData)});
  for (int64_t p = 0; p < 3; ++p) b->Args({p, int64_t(kSmall)});
}

// The rate per byte of data, under the pairing's label (the small rows
// also name their size, so that only the 32 KiB rows meet a peer).
void SetRowLabel(benchmark::State& state, const Pairing& p, size_t size) {
  state.SetBytesProcessed(state.iterations() * int64_t(size));
  state.SetLabel(size == kData ? std::string(p.label) : std::string(p.label) + " " + std::to_string(size) + " B");
}

RefPtr<QtSshOutPacket> DataPacket() {
  return RefPtr<QtSshOutPacket>(new QtSshOutPacket(SshMsg::ChannelData, Bytes(std::string(kData, 'd')).Get()));
}

void BM_Encoder(benchmark::State& state) {
  const Pairing& p = kPairings[state.range(0)];
  auto* e = new StrellSshPacketEncoder(1);
  RunRig(e, [&](SshRig& r) {
    r.Feed(e->m_inObfuscation, new QtSshObfuscation);
    r.Feed(e->m_inOptions, Options());
    r.Feed(e->m_inLocalVersion, Str("SSH-2.0-bench"));
    r.Feed(e->m_inKeyMaterial, Keys(p.cipher, p.mac, true));
    r.Feed(e->m_inTransportPackets, new QtSshOutPacket(SshMsg::NewKeys, Bytes("").Get()));
    // The version line, NEWKEYS and the status.
    for (int i = 0; i < 3; ++i) r.NextExcept({&e->m_outBytesCount});
    RefPtr<QtSshOutPacket> packet = DataPacket();
    for (auto _ : state) {
      r.Feed(e->m_inHigherLayerPackets, packet);
      Out o = r.NextExcept({&e->m_outBytesCount});
      benchmark::DoNotOptimize(o.q.Get());
    }
    r.Feed(e->m_inTransportPackets, new QtSshOutPacket(SshMsg::Disconnect, Bytes(std::string(12, '\0')).Get()));
    while (!r.NextExcept({&e->m_outBytesCount}).As<QtEof>()) {
    }
  });
  state.SetBytesProcessed(state.iterations() * int64_t(kData));
  state.SetLabel(p.label);
}
BENCHMARK(BM_Encoder)->DenseRange(0, 2)->MinTime(0.5);

// The encoder's packet path without the component around it.
void BM_BuildPacket(benchmark::State& state) {
  const Pairing& p = kPairings[state.range(0)];
  SshPacketEncryptor enc;
  KeyLike(enc, *Keys(p.cipher, p.mac, true).Get());
  const std::string data(kData, 'd');
  uint32_t seq = 0;
  for (auto _ : state) {
    QtBytes out;
    enc.BuildPacket(nullptr, seq++, 94,
                    SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(data.data()), data.size()), out);
    benchmark::DoNotOptimize(out.GetData().data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kData));
  state.SetLabel(p.label);
}
BENCHMARK(BM_BuildPacket)->DenseRange(0, 2)->MinTime(0.5);

// The module's packet encryption alone, for the same packet.
void BM_ModuleOnly(benchmark::State& state) {
  const Pairing& p = kPairings[state.range(0)];
  RefPtr<QtSshKeyMaterial> k = Keys(p.cipher, p.mac, true);
  Xe& xe = Xe::InstanceRef();
  RefPtr<Xe::Sym> sym = xe.CreateSym(p.cipher, p.mac, 0, k->m_cipherKey->GetData(), k->m_iv->GetData(), k->m_macKey->GetData());
  SshPacket::CipherParams params = SshPacket::CipherParams::FromInfo(xe.SymInfo(p.cipher, p.mac));
  const uint64_t n = SshPacket::SendPacketLength(kData + 1, params);
  std::vector<unsigned char> packet(4 + n, 1), out(4 + n + 68);
  packet[0] = uint8_t(n >> 24); packet[1] = uint8_t(n >> 16); packet[2] = uint8_t(n >> 8); packet[3] = uint8_t(n);
  packet[4] = uint8_t(n - kData - 2);
  uint32_t seq = 0;
  for (auto _ : state) {
    DWORD len = DWORD(out.size());
    Xe::CheckResult(xe.XeSymMsgEncrypt(sym->Handle(), seq++, packet.data(), DWORD(packet.size()), out.data(), &len));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kData));
  state.SetLabel(p.label);
}
BENCHMARK(BM_ModuleOnly)->DenseRange(0, 2)->MinTime(0.5);

// A packet as the server sends it, in a block of its own: written once, by
// the encryption, as a socket read writes a received block once. Copies
// made on the way (through a string, then into the block) would each leave
// another 32 KiB in the cache and push the batch out of it before it is
// decrypted, which openssl's own buffer never is.
RefPtr<QtBytes> Wire(SshPacketEncryptor& enc, uint32_t seq, const std::string& data) {
  RefPtr<QtBytes> b(new QtBytes);
  enc.BuildPacket(nullptr, seq, 94, SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(data.data()), data.size()),
                  *b.Get());
  return b;
}

// The module's packet decryption alone, in place as the decoder does it,
// for the packets the decoder gets (made kBatch at a time while the clock
// stands, as for the decoder).
void BM_ModuleDecrypt(benchmark::State& state) {
  const Pairing& p = kPairings[state.range(0)];
  const size_t size = size_t(state.range(1));
  RefPtr<QtSshKeyMaterial> k = Keys(p.cipher, p.mac, true);
  SshPacketEncryptor enc;
  KeyLike(enc, *k.Get());
  Xe& xe = Xe::InstanceRef();
  RefPtr<Xe::Sym> sym = xe.CreateSym(p.cipher, p.mac, 1, k->m_cipherKey->GetData(), k->m_iv->GetData(), k->m_macKey->GetData());
  const std::string data(size, 'd');
  constexpr size_t kBatch = 16;
  std::vector<RefPtr<QtBytes>> work(kBatch);
  uint32_t seq = 0, made = 0;
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (size_t i = 0; i < kBatch; ++i) work[i] = Wire(enc, made++, data);
      next = 0;
      state.ResumeTiming();
    }
    datavect<unsigned char>& w = work[next++]->GetWritable();
    DWORD n = DWORD(w.size());
    BYTE valid = 0;
    BYTE* b = w.p_;
    Xe::CheckResult(xe.XeSymMsgDecrypt(sym->Handle(), seq++, b, n, &valid, b, &n));
    if (!valid) state.SkipWithError("not authentic");
    benchmark::DoNotOptimize(w.p_);
  }
  SetRowLabel(state, p, size);
}
BENCHMARK(BM_ModuleDecrypt)->Apply(Rows)->MinTime(0.5);

void BM_Decoder(benchmark::State& state) {
  const Pairing& p = kPairings[state.range(0)];
  const size_t size = size_t(state.range(1));
  RefPtr<QtSshKeyMaterial> keys = Keys(p.cipher, p.mac, true);
  SshPacketEncryptor enc;
  KeyLike(enc, *keys.Get());
  const std::string data(size, 'd');
  // The server's packets, one quantum each, made kBatch at a time while the
  // clock stands (a pause costs two reads of the thread's CPU clock, each a
  // system call of ~2 us here): they reach the decoder as a socket read
  // leaves them, just written and still in the cache, as openssl's own
  // buffer is (4096 packets made up front would be 128 MiB read back from
  // memory).
  constexpr size_t kBatch = 16;
  std::vector<RefPtr<QtBytes>> packets(kBatch);
  uint32_t seq = 0;
  auto* d = new StrellSshPacketDecoder(1);
  RunRig(d, [&](SshRig& r) {
    r.Push(d->m_inObfuscation, RefPtr<Quantum>(new QtSshObfuscation));
    r.Push(d->m_inOptions, Options());
    r.Push(d->m_inKeyMaterial, keys);
    r.Push(d->m_inBytes, Bytes("SSH-2.0-bench\r\n" + PlainPacket(20, "k") + PlainPacket(21)));
    for (;;) {
      Out o = r.NextExcept({&d->m_outBytesCount, &d->m_outPeerVersion});
      if (auto* v = o.As<QtSshVersionVerify>()) r.Reply(v->m_outVersionVerified, RefPtr<Quantum>(new QtSshVersionVerified));
      if (auto* in = o.As<QtSshInPacket>(); in && static_cast<uint8_t>(in->m_type) == 21) break;
    }
    size_t next = kBatch;
    for (auto _ : state) {
      if (next == kBatch) {
        state.PauseTiming();
        for (RefPtr<QtBytes>& b : packets) b = Wire(enc, seq++, data);
        next = 0;
        state.ResumeTiming();
      }
      r.Push(d->m_inBytes, packets[next]);
      packets[next++] = RefPtr<QtBytes>();
      // Each packet gives its byte count, then the message, each waited for
      // on its own port (no list of ports to build per wait).
      r.NextOn(d->m_outBytesCount);
      Out o = r.NextOn(d->m_outConnectionPackets);
      benchmark::DoNotOptimize(o.q.Get());
    }
    r.Push(d->m_inEof, RefPtr<Quantum>(new QtEof));
    while (!r.NextExcept({&d->m_outBytesCount}).As<QtEof>()) {
    }
  });
  SetRowLabel(state, p, size);
}
BENCHMARK(BM_Decoder)->Apply(Rows)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateCollector collector;

  // Both sides are rated by CPU time for 32 KiB of data per block: openssl
  // by its process's user time (its default; `-elapsed` would take wall
  // time), these cases by the thread's CPU time (user and system; the only
  // system calls in the timed loops are the benchmark's reads of that
  // clock, two per batch of 16 packets). The two sides take turns:
  // kMeasurements passes, each running every case once and then every
  // openssl figure once, and each side's figure is its best pass, so that a
  // busy spell of the machine falls on both sides alike rather than on
  // whichever ran during it. openssl streams one context over one buffer
  // that stays in the first-level cache (for the authenticated ciphers: no
  // nonce set-up and no tag per block; `-aead` would add them, about 3% for
  // 32 KiB blocks here), while each packet here pays its own nonce, key
  // block and tag, and is read from the second-level cache where its
  // encryption left it.
  const char* const kPeerRuns[] = {
      "-hmac sha256",          "-decrypt -evp aes-128-gcm", "-decrypt -evp chacha20-poly1305",
      "-decrypt -evp aes-256-ctr", "-evp aes-128-gcm",     "-evp chacha20-poly1305",
      "-evp aes-256-ctr",
  };
  std::map<std::string, double> best;
  for (int pass = 0; pass < kMeasurements; ++pass) {
    benchmark::RunSpecifiedBenchmarks(&collector);
    for (const char* args : kPeerRuns) {
      const double r = OpensslSpeedOnce(args, 32768);
      if (r > best[args]) best[args] = r;
    }
  }
  const double hmac = best["-hmac sha256"];
  const double gcmDecrypt = best["-decrypt -evp aes-128-gcm"];
  const double chachaDecrypt = best["-decrypt -evp chacha20-poly1305"];
  const double ctrDecrypt = SerialRate(best["-decrypt -evp aes-256-ctr"], hmac);
  const std::map<std::string, double> peers = {
      {"BM_ModuleDecrypt aes128-gcm", gcmDecrypt},
      {"BM_ModuleDecrypt chacha20-poly1305", chachaDecrypt},
      {"BM_ModuleDecrypt aes256-ctr+hmac-sha2-256-etm", ctrDecrypt},
      {"BM_Encoder aes128-gcm", best["-evp aes-128-gcm"]},
      {"BM_Decoder aes128-gcm", gcmDecrypt},
      {"BM_Encoder chacha20-poly1305", best["-evp chacha20-poly1305"]},
      {"BM_Decoder chacha20-poly1305", chachaDecrypt},
      {"BM_Encoder aes256-ctr+hmac-sha2-256-etm", SerialRate(best["-evp aes-256-ctr"], hmac)},
      {"BM_Decoder aes256-ctr+hmac-sha2-256-etm", ctrDecrypt},
  };
  std::printf("\n%-42s %12s %13s %7s\n", "32 KiB packets", "codec MB/s", "openssl MB/s", "ratio");
  for (const auto& [name, peer] : peers) {
    const double mine = collector.Rate(name);
    std::printf("%-42s %12.1f %13.1f %7.3f\n", name.c_str(), mine / 1e6, peer / 1e6, peer > 0 ? mine / peer : 0.0);
  }
  return 0;
}
