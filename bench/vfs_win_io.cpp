// The local provider alone (no front end): sequential write and read of a
// large file in 32 KiB and 256 KiB requests with 64 in flight, against dd
// and a 64-deep fio on the same file system in the same run (every writer
// starts from no file), under each
// engine of the platform's asynchronous disk I/O (I/O threads, io_uring).
// Prints throughput ratios (provider over peer; 1.0 is as fast as the peer).
//
//   build/bench_vfs_win_io [--dir DIR] [--mib N] [--no-fio]
//                          [--inline-write BYTES] [--inline-read BYTES] [benchmark flags]
//
// DIR defaults to /tmp (the file system measured), N to 1024. The inline
// limits override the platform's (the largest transfer done at once in the
// calling thread). --benchmark_repetitions=N takes the median of N runs;
// with --benchmark_enable_random_interleaving=true the runs of all cases
// are shuffled, so that a burst of load on a shared machine does not fall on
// one case alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "framework/StrellCtlST.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroWrite.h"
#include "platform/Overlapped.h"
#include "tests/vfs/WinProviderDriver.h"
#include "vfs/providers/win/StrellKroWin.h"

namespace {

using wintest::WinDriver;
using vfstest::Str;
using Settings = std::vector<std::pair<std::u16string, std::u16string>>;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  std::exit(1);
}

// Opens a file of the mount for writing (created anew) or reading; its handle.
RefPtr<QtBytes> OpenFile(WinDriver& d, const char16_t* path, bool write) {
  d.Send({d.Request(KroRequestType::Open, new QtKroOpen(Str(path), write ? 0x3u : 0x1u, write ? 1u : 2u,
                                                              RefPtr<QtKroAttrs>(new QtKroAttrs)))});
  RefPtr<QtKroResponse> opened = d.NextResponse();
  const QtKroHandle* handle = opened ? opened->m_content.DynCast<QtKroHandle>() : nullptr;
  if (!handle) Fail("open");
  return RefPtr<QtBytes>(const_cast<QtBytes*>(handle->m_handle.Get()));
}

// A write answers OK, a read with data.
void CheckAnswer(const RefPtr<QtKroResponse>& r, bool write) {
  if (!r || (write ? !WinDriver::Ok(r) : !r->m_content.DynCast<QtKroData>())) {
    std::fprintf(stderr, "%s answered with status %u\n", write ? "a write" : "a read", WinDriver::StatusOf(r));
    Fail("request");
  }
}

// Ends the provider and takes what it still sends.
void EndProvider(WinDriver& d) {
  d.PutQuantum(d.outKroEof, RefPtr<QtKroEof>(new QtKroEof));
  while (d.NextResponse()) {
  }
}

std::string g_dir = "/tmp";
uint64_t g_bytes = uint64_t(1024) << 20;

std::string Folder() {
  static std::string folder = [] {
    std::string t = g_dir + "/kro-bench-XXXXXX";
    return std::string(mkdtemp(t.data()));
  }();
  return folder;
}

// Keeps `inFlight` requests outstanding: a new one goes out for every
// answer, as a client with that many requests in flight does.
void Transfer(bool write, uint32_t chunk, const Settings& settings) {
  wintest::RunWin(Folder(), settings, [&](WinDriver& d) {
    const uint32_t inFlight = 64;
    RefPtr<QtBytes> h = OpenFile(d, u"/bench.bin", write);
    RefPtr<QtBytes> payload(new QtBytes);
    payload->GetWritable().resize(chunk, 0x5A);
    uint64_t sent = 0, answered = 0;
    const uint64_t total = g_bytes / chunk;
    auto make = [&]() {
      const uint64_t off = sent++ * chunk;
      return write ? d.Request(KroRequestType::Write, new QtKroWrite(h, off, payload))
                   : d.Request(KroRequestType::Read, new QtKroRead(h, off, chunk));
    };
    std::vector<RefPtr<QtKroRequest>> batch;
    while (sent < total && sent < inFlight) batch.push_back(make());
    d.Send(batch);
    // Every answer lets one more request go; the answers that arrived
    // together are followed by one batch, as a front end queues them.
    while (answered < total) {
      uint64_t fresh = 0;
      do {
        CheckAnswer(d.NextResponse(), write);
        ++answered;
        ++fresh;
      } while (d.HasResponse());
      batch.clear();
      for (uint64_t i = 0; i < fresh && sent < total; ++i) batch.push_back(make());
      if (!batch.empty()) d.Send(batch);
    }
    d.Send({d.Request(KroRequestType::Close, new QtKroClose(h))});
    d.NextResponse();
    EndProvider(d);
  });
}

// Many small files one after another, as a recursive upload or download
// moves them: open, one transfer, close (or one status query), each
// waiting for the answer before the next. The peer does the same with
// plain system calls.
enum class SmallOp { Write, Read, Stat };
constexpr SmallOp kSmallOps[] = {SmallOp::Write, SmallOp::Read, SmallOp::Stat};
const char* NameOf(SmallOp op) { return op == SmallOp::Write ? "Write" : op == SmallOp::Read ? "Read" : "Stat"; }
constexpr int kSmallFiles = 2000;
// What a client's status query asks for: size, permissions, times, the
// attribute bits and the link count.
constexpr uint32_t kStatFlags = KroAttrFlag::Size | KroAttrFlag::Permissions | KroAttrFlag::AccessTime |
                                KroAttrFlag::CreateTime | KroAttrFlag::ModifyTime | KroAttrFlag::Subseconds |
                                KroAttrFlag::Bits | KroAttrFlag::LinkCount;
constexpr uint32_t kSmallSize = 4096;
std::u16string SmallName(int i) {
  const std::string n = "/small" + std::to_string(i);
  return std::u16string(n.begin(), n.end());
}
void SmallFiles(SmallOp op, const Settings& settings) {
  wintest::RunWin(Folder(), settings, [&](WinDriver& d) {
    RefPtr<QtBytes> payload(new QtBytes);
    payload->GetWritable().resize(kSmallSize, 0x5A);
    const bool write = op == SmallOp::Write;
    for (int i = 0; i < kSmallFiles; ++i) {
      const std::u16string name = SmallName(i);
      if (op == SmallOp::Stat) {
        RefPtr<QtKroResponse> r = d.Call1(KroRequestType::Stat, new QtKroStat(Str(name.c_str()), kStatFlags, true));
        if (!r || !r->m_content.DynCast<QtKroAttrs>()) Fail("stat");
        d.responses.clear();
        d.order.clear();
        d.logs.clear();
        continue;
      }
      RefPtr<QtBytes> h = OpenFile(d, name.c_str(), write);
      d.Send({write ? d.Request(KroRequestType::Write, new QtKroWrite(h, 0, payload))
                         : d.Request(KroRequestType::Read, new QtKroRead(h, 0, kSmallSize))});
      CheckAnswer(d.NextResponse(), write);
      d.Send({d.Request(KroRequestType::Close, new QtKroClose(h))});
      d.NextResponse();
    }
    EndProvider(d);
  });
}
void RemoveSmallFiles() {
  for (int i = 0; i < kSmallFiles; ++i) unlink((Folder() + "/small" + std::to_string(i)).c_str());
}
void RawSmallFiles(SmallOp op) {
  std::vector<char> buf(kSmallSize, 0x5A);
  const bool write = op == SmallOp::Write;
  for (int i = 0; i < kSmallFiles; ++i) {
    const std::string path = Folder() + "/small" + std::to_string(i);
    if (op == SmallOp::Stat) {
      struct statx st;
      if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) Fail("small stat");
      continue;
    }
    const int fd = open(path.c_str(), write ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0600);
    if (fd < 0 || (write ? pwrite(fd, buf.data(), buf.size(), 0) : pread(fd, buf.data(), buf.size(), 0)) !=
                      static_cast<ssize_t>(kSmallSize))
      Fail("small file");
    close(fd);
  }
}

void Dd(bool write, uint32_t chunk) {
  const std::string file = Folder() + "/bench.bin";
  const std::string bs = std::to_string(chunk);
  const std::string count = std::to_string(g_bytes / chunk);
  const std::string cmd = write ? "dd if=/dev/zero of=" + file + " bs=" + bs + " count=" + count + " 2>/dev/null"
                                : "dd if=" + file + " of=/dev/null bs=" + bs + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) std::exit(1);
}

// fio with 64 requests in flight through the page cache, as the provider
// has them: the fairer peer for a pipelined engine. fio's own start takes
// most of a second, so its time is the one it reports for the transfer.
bool g_fio = true;
double Fio(bool write, uint32_t chunk) {
  const std::string file = Folder() + "/bench.bin";
  const char* engine = plat::DiskIoRingUnavailableReason().empty() ? "io_uring" : "psync";
  const std::string cmd = "fio --name=peer --filename=" + file + " --rw=" + (write ? "write" : "read") +
                          " --bs=" + std::to_string(chunk) + " --size=" + std::to_string(g_bytes) +
                          " --ioengine=" + engine + " --iodepth=64 --direct=0 --fallocate=none" +
                          " --invalidate=0 --output-format=json 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) std::exit(1);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (pclose(p) != 0) std::exit(1);
  // "io_bytes" and "bw_bytes" (per second) of the job's direction.
  const size_t at = out.find(write ? "\"write\" : {" : "\"read\" : {");
  auto number = [&](const char* key) {
    const size_t k = at == std::string::npos ? at : out.find(key, at);
    const size_t c = k == std::string::npos ? k : out.find(':', k);
    return c == std::string::npos ? 0.0 : std::strtod(out.c_str() + c + 1, nullptr);
  };
  const double bytes = number("\"io_bytes\"");
  const double rate = number("\"bw_bytes\"");
  if (bytes <= 0 || rate <= 0) std::exit(1);
  return bytes / rate;
}

// The provider's settings in the table below, and each engine of the
// platform's asynchronous disk I/O.
struct Setting {
  const char* name;
  std::vector<std::pair<std::u16string, std::u16string>> keys;
};
const Setting kSettings[] = {
    {"", {}},
    {"NoWorker", {{u"TrueAsync", u"Disable"}}},
    {"Bridge", {{u"BufIoBridge", u"Always"}}},
};
struct Engine {
  const char* name;
  plat::DiskIoEngine engine;
};
const Engine kEngines[] = {{"Threads", plat::DiskIoEngine::Threads}, {"Ring", plat::DiskIoEngine::Ring}};

// Dirty pages of the run before are on disk before the next starts, so that
// no run pays for another's write-back; a write starts from no file (for
// every writer alike), so that none pays for cutting the last one's.
void Settle(bool write) {
  if (write) unlink((Folder() + "/bench.bin").c_str());
  sync();
}

void RegisterAll() {
  const auto reg = [](const std::string& name, std::function<void(bool, uint32_t)> run, bool write) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [run, write](benchmark::State& s) {
                                   Settle(write);
                                   for (auto _ : s) run(write, static_cast<uint32_t>(s.range(0)));
                                 })
        ->Arg(32 * 1024)
        ->Arg(256 * 1024)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  const auto regFio = [](bool write) {
    benchmark::RegisterBenchmark((std::string("BM_Fio") + (write ? "Write" : "Read")).c_str(),
                                 [write](benchmark::State& s) {
                                   Settle(write);
                                   for (auto _ : s) s.SetIterationTime(Fio(write, static_cast<uint32_t>(s.range(0))));
                                 })
        ->Arg(32 * 1024)
        ->Arg(256 * 1024)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  };
  const auto regSmall = [](const std::string& name, std::function<void(SmallOp)> run, SmallOp op) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [run, op](benchmark::State& s) {
                                   // New files each time: cutting a file that has data makes the
                                   // file system write it back at close.
                                   if (op == SmallOp::Write) RemoveSmallFiles();
                                   Settle(false);
                                   for (auto _ : s) run(op);
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  // Every engine this kernel allows with every setting.
  const auto eachCase = [](const std::function<void(const Engine&, const Setting&)>& f) {
    for (const Engine& e : kEngines) {
      if (plat::SetDiskIoEngine(e.engine) != e.engine) continue;
      for (const Setting& st : kSettings) f(e, st);
    }
  };
  // Writes first in each pair, so the reads find the file.
  for (const bool write : {true, false}) reg(std::string("BM_Dd") + (write ? "Write" : "Read"), Dd, write);
  if (g_fio)
    for (const bool write : {true, false}) regFio(write);
  for (const SmallOp op : kSmallOps) regSmall(std::string("BM_RawSmall") + NameOf(op), RawSmallFiles, op);
  eachCase([&](const Engine& e, const Setting& st) {
    for (const SmallOp op : kSmallOps)
      regSmall(std::string("BM_ProviderSmall") + e.name + st.name + NameOf(op),
               [engine = e.engine, keys = st.keys](SmallOp o) {
                 plat::SetDiskIoEngine(engine);
                 SmallFiles(o, keys);
               },
               op);
  });
  eachCase([&](const Engine& e, const Setting& st) {
    for (const bool write : {true, false})
      reg(std::string("BM_Provider") + e.name + st.name + (write ? "Write" : "Read"),
          [engine = e.engine, keys = st.keys](bool w, uint32_t chunk) {
            plat::SetDiskIoEngine(engine);
            Transfer(w, chunk, keys);
          },
          write);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      g_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) {
      g_bytes = std::strtoull(argv[++i], nullptr, 10) << 20;
    } else if (std::strcmp(argv[i], "--inline-write") == 0 && i + 1 < argc) {
      plat::SetInlineWriteMax(static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10)));
    } else if (std::strcmp(argv[i], "--inline-read") == 0 && i + 1 < argc) {
      plat::SetInlineReadMax(static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10)));
    } else if (std::strcmp(argv[i], "--no-fio") == 0) {
      g_fio = false;
    } else {
      rest.push_back(argv[i]);
    }
  }
  const plat::DiskIoEngine first = plat::CurrentDiskIoEngine();
  // Reads find a file whatever runs first (--benchmark_enable_random_interleaving).
  Dd(true, 256 * 1024);
  RawSmallFiles(SmallOp::Write);
  RegisterAll();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string file = Folder() + "/bench.bin";
  unlink(file.c_str());
  const std::string why = plat::DiskIoRingUnavailableReason();
  std::printf("\nio_uring: %s; the engine chosen by default: %s\n", why.empty() ? "available" : why.c_str(),
              first == plat::DiskIoEngine::Ring ? "Ring" : "Threads");
  double load[3] = {};
  if (getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("Throughput of the provider as a share of the peer's (%llu MiB, 64 in flight):\n",
              static_cast<unsigned long long>(g_bytes >> 20));
  // The median of the repetitions where there are several, else the run.
  auto timeOf = [&](const std::string& prefix) {
    double t = -1;
    for (const auto& [name, v] : reporter.times)
      if (name.rfind(prefix, 0) == 0) t = v;
    return t;
  };
  std::printf("  %-5s %-8s %-9s %7s  %6s  %6s\n", "", "engine", "setting", "request", "vs dd", "vs fio");
  for (const char* kind : {"Write", "Read"}) {
    for (const Engine& e : kEngines) {
      for (const Setting& st : kSettings) {
        for (int chunk : {32 * 1024, 256 * 1024}) {
          const std::string arg = "/" + std::to_string(chunk) + "/";
          const double dd = timeOf(std::string("BM_Dd") + kind + arg);
          const double fio = timeOf(std::string("BM_Fio") + kind + arg);
          const double me = timeOf(std::string("BM_Provider") + e.name + st.name + kind + arg);
          if (me <= 0) continue;
          std::printf("  %-5s %-8s %-9s %4d KiB  ", kind, e.name, *st.name ? st.name : "default", chunk / 1024);
          if (dd > 0)
            std::printf("%5.2fx  ", dd / me);
          else
            std::printf("%6s  ", "-");
          if (fio > 0)
            std::printf("%5.2fx\n", fio / me);
          else
            std::printf("%6s\n", "-");
        }
      }
    }
  }
  // One figure per engine: the geometric mean of its rows' ratios to dd.
  for (const Engine& e : kEngines) {
    double logSum = 0;
    int rows = 0;
    for (const char* kind : {"Write", "Read"})
      for (const Setting& st : kSettings)
        for (int chunk : {32 * 1024, 256 * 1024}) {
          const std::string arg = "/" + std::to_string(chunk) + "/";
          const double dd = timeOf(std::string("BM_Dd") + kind + arg);
          const double me = timeOf(std::string("BM_Provider") + e.name + st.name + kind + arg);
          if (dd > 0 && me > 0) {
            logSum += std::log(dd / me);
            ++rows;
          }
        }
    if (rows) std::printf("  %-8s all rows, geometric mean vs dd: %.2fx\n", e.name, std::exp(logSum / rows));
  }
  std::printf("Small files (%d of %u bytes, one at a time) as a share of plain system calls' speed:\n", kSmallFiles,
              kSmallSize);
  for (const SmallOp op : kSmallOps) {
    const char* kind = NameOf(op);
    const double raw = timeOf(std::string("BM_RawSmall") + kind);
    for (const Engine& e : kEngines) {
      for (const Setting& st : kSettings) {
        const double me = timeOf(std::string("BM_ProviderSmall") + e.name + st.name + kind);
        if (me <= 0 || raw <= 0) continue;
        std::printf("  %-5s %-8s %-9s %5.2fx\n", kind, e.name, *st.name ? st.name : "default", raw / me);
      }
    }
  }
  // The small files go with the folder.
  RemoveSmallFiles();
  rmdir(Folder().c_str());
  return 0;
}
