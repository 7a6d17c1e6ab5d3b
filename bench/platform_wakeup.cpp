// One wake-up across threads: an event set on one thread until the thread
// waiting on it runs. Measured as a ping-pong (two wake-ups per iteration)
// with the platform's auto-reset events, next to the same ping-pong over a
// mutex and condition variable (futex wake-ups) in the same run.
#include "platform/Event.h"
#include "platform/Wait.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

void BM_EventPingPong(benchmark::State& state) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (stop.load()) break;
      SetEvent(pong);
    }
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  stop = true;
  SetEvent(ping);
  peer.join();
  CloseHandle(ping);
  CloseHandle(pong);
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_CondVarPingPong(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 1: peer's turn, 2: main's turn, 3: stop
  std::thread peer([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return turn == 1 || turn == 3; });
      if (turn == 3) break;
      turn = 2;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 2; });
  }
  {
    std::lock_guard<std::mutex> lock(m);
    turn = 3;
  }
  cv.notify_all();
  peer.join();
  state.SetItemsProcessed(state.iterations() * 2);
}

BENCHMARK(BM_EventPingPong)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CondVarPingPong)->UseRealTime()->MinTime(1.0);

// Prints the table as usual and remembers each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto e = reporter.ns.find("BM_EventPingPong/min_time:1.000/real_time");
  const auto c = reporter.ns.find("BM_CondVarPingPong/min_time:1.000/real_time");
  if (e != reporter.ns.end() && c != reporter.ns.end()) {
    std::printf("\nwake-up: event %.0f ns, condition variable %.0f ns, ratio event/condvar %.2f\n",
                e->second / 2, c->second / 2, e->second / c->second);
  }
  return 0;
}
