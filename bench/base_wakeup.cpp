// One wake-up: an event set on one thread until the thread waiting for it
// runs. Two threads play ping-pong, each round being two wake-ups:
//   - base: a ThreadObject body and the main thread, each waiting in
//     WaitForManyObjects on an auto-reset event the other one sets; once
//     with one handle (a direct wait) and once with 100 handles (the waits
//     that go through the worker pool's group waits);
//   - peer: the same ping-pong with std::condition_variable.
// Prints the time per wake-up of each and the ratio base / peer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ThreadObject.h"
#include "base/WaitForManyObjects.h"
#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/Wait.h"

namespace {

constexpr DWORD kWideCount = 100;

// The partner: waits for ping, sets pong, until told to stop.
class Partner : public ThreadObject_Restartable_DoneEvent_StackSize<65536, 65536> {
 public:
  Partner(std::vector<HANDLE> pingSet, HANDLE pong, std::atomic<bool>* stop)
      : m_ping(std::move(pingSet)), m_pong(pong), m_stop(stop) {}

 protected:
  void ThreadMain() override {
    for (;;) {
      WaitForManyObjects(static_cast<DWORD>(m_ping.size()), m_ping.data(), INFINITE);
      if (m_stop->load(std::memory_order_acquire)) return;
      SetEvent(m_pong);
    }
  }

 private:
  std::vector<HANDLE> m_ping;
  HANDLE m_pong;
  std::atomic<bool>* m_stop;
};

// `count` handles, the last of them the auto-reset event that matters; the
// others are manual-reset events that stay unsignalled.
struct HandleSet {
  std::vector<HANDLE> all;
  HANDLE signal;
  explicit HandleSet(DWORD count) {
    for (DWORD i = 0; i + 1 < count; ++i) all.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    signal = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    all.push_back(signal);
  }
  ~HandleSet() {
    for (HANDLE h : all) CloseHandle(h);
  }
};

void PingPongBase(benchmark::State& state) {
  const DWORD count = static_cast<DWORD>(state.range(0));
  HandleSet ping(count), pong(count);
  std::atomic<bool> stop{false};
  auto* partner = new ThreadFinal<Partner>(ping.all, pong.signal, &stop);
  partner->AddRef();
  partner->Setup(ThreadFinal<Partner>::kFlags, ThreadFinal<Partner>::kStackSize);
  partner->Start();
  for (auto _ : state) {
    SetEvent(ping.signal);
    WaitForManyObjects(count, pong.all.data(), INFINITE);
  }
  stop.store(true, std::memory_order_release);
  SetEvent(ping.signal);
  WaitForSingleObject(partner->GetDoneEvent(), INFINITE);
  partner->Release();
  state.SetItemsProcessed(state.iterations() * 2);  // wake-ups
}

void PingPongConditionVariable(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0 main, 1 partner, 2 stop
  std::thread partner([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return turn != 0; });
      if (turn == 2) return;
      turn = 0;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(m);
    turn = 2;
  }
  cv.notify_all();
  partner.join();
  state.SetItemsProcessed(state.iterations() * 2);
}

BENCHMARK(PingPongBase)->Arg(1)->Arg(kWideCount)->UseRealTime()->MinTime(0.5);
BENCHMARK(PingPongConditionVariable)->UseRealTime()->MinTime(0.5);

// Keeps the real time per wake-up of every run for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.iterations == 0) continue;
      // Two wake-ups per iteration.
      m_nsPerWake[r.benchmark_name()] =
          r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations) / 2.0;
    }
  }
  std::map<std::string, double> m_nsPerWake;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.m_nsPerWake;
  const auto peer = t.find("PingPongConditionVariable/min_time:0.500/real_time");
  if (peer == t.end() || peer->second <= 0) return 0;
  std::printf("\nwake-up (event set -> waiter running), ns per wake-up:\n");
  for (const auto& [name, ns] : t) std::printf("  %-55s %10.0f\n", name.c_str(), ns);
  for (const auto& [name, ns] : t) {
    if (name.rfind("PingPongBase", 0) != 0) continue;
    std::printf("ratio %s / condition variable: %.2f\n", name.c_str(), ns / peer->second);
  }
  return 0;
}
