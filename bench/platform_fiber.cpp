// Fiber switch round trip (to a fiber and back), next to the same round trip
// with ucontext's swapcontext, which also saves the signal mask (a system
// call), and a plain indirect function call, in the same run.
#include "platform/Fiber.h"

#include <benchmark/benchmark.h>

#include <ucontext.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Set by BM_FiberRoundTrip before its first switch, because Bounce reads it to find the way back.
void* g_main = nullptr;

// Loops because a fiber function that returns ends its thread; each later switch here resumes just
// after the previous SwitchToFiber.
void WINAPI Bounce(LPVOID) {
  for (;;) SwitchToFiber(g_main);
}

void BM_FiberRoundTrip(benchmark::State& state) {
  // A thread must itself be a fiber before it can switch to one.
  g_main = ConvertThreadToFiber(nullptr);
  void* fiber = CreateFiberEx(0, 0x20000, 0, Bounce, nullptr);
  for (auto _ : state) SwitchToFiber(fiber);
  DeleteFiber(fiber);
  ConvertFiberToThread();
}

ucontext_t g_mainContext, g_peerContext;

// Entered at the top only once; later swaps resume inside the loop. With uc_link null, returning
// would end the thread.
void PeerLoop() {
  for (;;) swapcontext(&g_peerContext, &g_mainContext);
}

void BM_SwapcontextRoundTrip(benchmark::State& state) {
  // 1 << 17 is 131072 bytes, equal to the 0x20000 reserved for the fiber.
  std::vector<char> stack(1 << 17);
  getcontext(&g_peerContext);
  g_peerContext.uc_stack.ss_sp = stack.data();
  g_peerContext.uc_stack.ss_size = stack.size();
  g_peerContext.uc_link = nullptr;
  makecontext(&g_peerContext, PeerLoop, 0);
  for (auto _ : state) swapcontext(&g_mainContext, &g_peerContext);
}

__attribute__((noinline)) int Callee(int x) {
  benchmark::DoNotOptimize(x);
  return x + 1;
}
// Volatile forces the pointer to be reloaded for each call, so the compiler can't make the call
// direct or inline it.
int (*volatile g_callee)(int) = Callee;

void BM_FunctionCall(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) benchmark::DoNotOptimize(x = g_callee(x));
}

BENCHMARK(BM_FiberRoundTrip);
BENCHMARK(BM_SwapcontextRoundTrip);
BENCHMARK(BM_FunctionCall);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // The adjusted time is per iteration in the benchmark's unit, nanoseconds here since no
    // benchmark sets another.
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto f = reporter.ns.find("BM_FiberRoundTrip");
  const auto s = reporter.ns.find("BM_SwapcontextRoundTrip");
  const auto c = reporter.ns.find("BM_FunctionCall");
  // A benchmark filter can leave out some of the three, and then no summary is printed.
  if (f != reporter.ns.end() && s != reporter.ns.end() && c != reporter.ns.end()) {
    std::printf("\nfiber round trip %.1f ns (%.1f ns per switch); swapcontext %.1f ns, ratio "
                "fiber/swapcontext %.2f; function call %.1f ns, ratio fiber/call %.1f\n",
                f->second, f->second / 2, s->second, f->second / s->second, c->second,
                f->second / c->second);
  }
  return 0;
}
