// Framed traffic through a pipe pair: handle reader -> demultiplexer ->
// multiplexer (grouping, as on the process's standard output) -> handle
// writer, next to a plain `cat` of the same bytes in the same run. A feeder
// thread writes the framed stream into the input pipe and a drain thread
// reads the output pipe to its end, for both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "framework/QtHandle.h"
#include "framework/QuantumRegistry.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellDeMultiplexer.h"
#include "framework/StrellHandleReader.h"
#include "framework/StrellHandleWriter.h"
#include "framework/StrellMultiplexer.h"
#include "platform/File.h"

extern char** environ;

namespace {

// The least length of a stream, 16 MiB; whole frames are added until it is reached, so a stream
// may run over by part of a frame.
constexpr uint64_t kTotal = 16u << 20;

class Demux : public StrellDeMultiplexer {
 public:
  Demux() : StrellDeMultiplexer(0xFFFFFFFF), bytesOut(this) {}
  AutoOutPort<QtBytes> bytesOut;
};

class Mux : public StrellMultiplexer {
 public:
  Mux() : StrellMultiplexer(1, 0), bytesIn(this) {}
  AutoInPort<QtBytes> bytesIn;
};

// Builds the chain of four components, gives the two pipe ends to reader and writer, and then
// collects errors from all of them on one port.
class Root : public StrellComponent {
 public:
  Root(HANDLE in, HANDLE out) : errIn(this), m_in(in), m_out(out) {}
  void SetUpChildren() override {
    StrellCtlST* ctl = GetController();
    // The sizes and modes of the process's standard input and output.
    StrellHandleReader* r = new StrellHandleReader(0x40000);
    r->SetReadWhenIdle(true);
    Demux* d = new Demux;
    Mux* m = new Mux;
    StrellHandleWriter* w = new StrellHandleWriter(0x40000, 0x100000);
    w->SetGatherUntilIdle(true);
    StrellLinks links;
    links.Add(&r->m_dataOut, &d->m_bytesIn);
    links.Add(&r->m_eofOut, &d->m_eofIn);
    links.Add(&d->bytesOut, &m->bytesIn);
    links.Add(&d->m_eofOut, &m->m_eofIn);
    links.Add(&m->m_framesOut, &w->m_bytesIn);
    links.Add(&m->m_eofOut, &w->m_eofIn);
    // Added from the writer back to the reader. The first call carries all the links of the chain,
    // which can name ports of components added later because the objects exist already; links is
    // then emptied, so the later calls carry just their own error link.
    StrellComponent* all[4] = {w, m, d, r};
    const char16_t* names[4] = {u"writer", u"mux", u"demux", u"reader"};
    for (int i = 0; i < 4; ++i) {
      links.Add(&all[i]->GetErrorOutPort(), &errIn);
      ctl->AddComponent(OwnPtr<StrellComponent>(all[i]), SeqPtr<WCHAR>(names[i]), links, ComponentRole::Dependent);
      links = StrellLinks();
    }
    // The handles are delivered last, once the whole chain is in place.
    ctl->Deliver(&r->m_handleIn, RefPtr<Quantum>(QtHandle::Create(m_in).Get()));
    ctl->Deliver(&w->m_handleIn, RefPtr<Quantum>(QtHandle::Create(m_out).Get()));
  }
  void Run() override {
    InPort* e = &errIn;
    // The loop has no exit of its own: the end of the run has to come from within the controller's
    // calls.
    for (;;) {
      GetController()->AddExitChild();
      GetController()->WaitInPort(&e, 1);
      while (RefPtr<Quantum> q = errIn.Pop()) failed = true;
    }
  }
  AutoInPort<QtError> errIn;
  // Static, so that RunStrell can read it after the controller that owns the Root is gone.
  static inline bool failed = false;

 private:
  HANDLE m_in, m_out;
};

std::string MakeStream(uint64_t payload, uint64_t* frames) {
  std::string s;
  s.reserve(kTotal + 64);
  *frames = 0;
  while (s.size() < kTotal) {
    RefPtr<QtBytes> b(new QtBytes);
    b->GetWritable().resize(payload);
    // The pattern shifts by one from frame to frame: byte 40 of frame 5 is 40 * 7 + 5 = 285, cut
    // to 29.
    for (uint64_t i = 0; i < payload; ++i) b->GetWritable()[i] = static_cast<unsigned char>(i * 7 + *frames);
    datavect<unsigned char> f;
    StrellMultiplexer::EncodeQuantumT(RefPtr<Quantum>(b.Get()), f);
    s.append(reinterpret_cast<const char*>(f.data()), f.size());
    ++*frames;
  }
  return s;
}

// A write may take only part of the data, so the loop goes on from what was taken. Closing the
// descriptor gives the reading side its end of file; an early stop shows up as a short count in
// the caller.
void Feed(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// Ends when the last write end of the pipe is closed. The buffer is static, so two drains must not
// run at once.
uint64_t Drain(int fd) {
  static char buf[1 << 16];
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
  }
  close(fd);
  return total;
}

// Adds the flag to those already set. The feeder's and the drain's ends are separate and stay
// blocking.
int NonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void RunStrell(const std::string& stream, benchmark::State& state) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) state.SkipWithError("pipe");
  std::thread feeder(Feed, in[1], std::cref(stream));
  uint64_t got = 0;
  // Has to run beside the controller: a pipe holds far less than the stream, and the writer would
  // stall with nobody reading. The count is read after the join.
  std::thread drain([&] { got = Drain(out[0]); });
  {
    StrellCtlST ctl;
    ctl.AddComponent(OwnPtr<StrellComponent>(new Root(plat::FileObject::Insert(NonBlocking(in[0])),
                                                      plat::FileObject::Insert(NonBlocking(out[1])))),
                     u"root");
    ctl.Run();
  }
  feeder.join();
  drain.join();
  // Compares lengths, not contents, so the multiplexer's output must be framed to the same size as
  // the input.
  if (got != stream.size() || Root::failed) state.SkipWithError("stream not passed through whole");
}

void RunCat(const std::string& stream, benchmark::State& state) {
  int in[2], out[2];
  // Close-on-exec matters here: a copy of in[1] left open in cat would keep it from seeing the end
  // of its input. The copies made by dup2 on 0 and 1 do not have the flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) state.SkipWithError("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid;
  char cat[] = "cat";
  char* argv[] = {cat, nullptr};
  if (posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ) != 0) state.SkipWithError("cat");
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copies must go: with out[1] still open here, Drain would not reach the end.
  close(in[0]);
  close(out[1]);
  std::thread feeder(Feed, in[1], std::cref(stream));
  const uint64_t got = Drain(out[0]);
  feeder.join();
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != stream.size()) state.SkipWithError("cat lost bytes");
}

struct Stream {
  std::string bytes;
  uint64_t frames;
};

// Builds a payload's stream on first use, before the timed loop, and shares it between both
// benchmarks and main. References stay valid as the cache grows, since std::map does not move its
// elements.
const Stream& StreamOf(uint64_t payload) {
  static std::map<uint64_t, Stream> cache;
  Stream& s = cache[payload];
  if (s.bytes.empty()) s.bytes = MakeStream(payload, &s.frames);
  return s;
}

void BM_StrellPipes(benchmark::State& state) {
  const Stream& s = StreamOf(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) RunStrell(s.bytes, state);
  state.SetItemsProcessed(state.iterations() * s.frames);
  // Framing is included, so the rate is that of bytes on the pipe, not of payload.
  state.SetBytesProcessed(state.iterations() * s.bytes.size());
}

void BM_CatPipes(benchmark::State& state) {
  const Stream& s = StreamOf(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) RunCat(s.bytes, state);
  state.SetItemsProcessed(state.iterations() * s.frames);
  state.SetBytesProcessed(state.iterations() * s.bytes.size());
}

// The payload sizes are repeated in main, and a size missing there gets no closing line.
BENCHMARK(BM_StrellPipes)->Arg(64)->Arg(1024)->Arg(4096)->Arg(32768)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatPipes)->Arg(64)->Arg(1024)->Arg(4096)->Arg(32768)->UseRealTime()->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
};

}  // namespace

int main(int argc, char** argv) {
  QuantumRegistry registry;
  RegisterQuantumClasses<QtBytes>(registry);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (uint64_t payload : {uint64_t(64), uint64_t(1024), uint64_t(4096), uint64_t(32768)}) {
    const std::string arg = "/" + std::to_string(payload) + "/real_time";
    auto s = reporter.ms.find("BM_StrellPipes" + arg);
    auto c = reporter.ms.find("BM_CatPipes" + arg);
    if (s == reporter.ms.end() || c == reporter.ms.end()) continue;
    const Stream& st = StreamOf(payload);
    const double sSec = s->second / 1e3, cSec = c->second / 1e3;
    // With 16.8 MB per stream, 20 ms framed and 10 ms for cat print about 839 and 1678 MB/s and
    // framed/cat = 0.01 / 0.02 = 0.50; above 1 the framed chain is the faster.
    std::printf("payload %5llu B: framed pipes %.0f frames/s, %.1f MB/s; cat %.1f MB/s; framed/cat = %.2f\n",
                static_cast<unsigned long long>(payload), st.frames / sSec, st.bytes.size() / sSec / 1e6,
                st.bytes.size() / cSec / 1e6, cSec / sSec);
  }
  return 0;
}
