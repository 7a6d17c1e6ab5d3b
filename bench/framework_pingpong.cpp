// Quanta passed between two components of one controller, next to the same
// traffic between two threads through mutex/condition-variable queues, in
// the same run:
// - ping-pong: one quantum goes back and forth (every pass is a hand-over
//   to the other side and back);
// - stream: a producer puts, a consumer takes, with the controller's limit
//   of 3 queued quanta (a bounded queue of 3 for the threads).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/StrellComponent.h"
#include "framework/StrellCtlST.h"
#include "framework/quanta/QtTrigger.h"

namespace {

// Counts hand-overs, not round trips: the ping-pong loops run kPasses / 2 = 10000 rounds of two
// passes, so the number has to stay even for the item counts to hold.
constexpr uint32_t kPasses = 20000;

// One class plays both sides; the role picks the loop. kServe pairs with kReturn and kProduce with
// kConsume, and both ends of a pair must loop equally often, or one waits for a quantum that is
// not sent.
class Peer : public StrellComponent {
 public:
  enum Role { kServe, kReturn, kProduce, kConsume };
  explicit Peer(Role role) : in(this), out(this), m_role(role) {}

  void Run() override {
    StrellCtlST* ctl = GetController();
    InPort* ins[1] = {&in};
    switch (m_role) {
      case kServe: {
        // One quantum is allocated per run and goes round, so allocation is not part of each pass.
        RefPtr<Quantum> q(new QtTrigger);
        for (uint32_t i = 0; i < kPasses / 2; ++i) {
          PutQuantum(out, q);
          q = ctl->WaitQuantum(ins, 1);
        }
        break;
      }
      case kReturn:
        // The argument is evaluated first: this side takes a quantum before it puts one, so kServe
        // has to make the opening move.
        for (uint32_t i = 0; i < kPasses / 2; ++i) PutQuantum(out, ctl->WaitQuantum(ins, 1));
        break;
      case kProduce: {
        RefPtr<Quantum> q(new QtTrigger);
        for (uint32_t i = 0; i < kPasses; ++i) PutQuantum(out, q);
        break;
      }
      case kConsume:
        for (uint32_t i = 0; i < kPasses; ++i) ctl->WaitQuantum(ins, 1);
        break;
    }
  }

  AutoInPort<QtTrigger> in;
  AutoOutPort<QtTrigger> out;

 private:
  Role m_role;
};

// A fresh graph per call: its set-up counts in the measured time, spread over kPasses quanta. The
// raw pointers serve for wiring after ownership of the components has gone to the controller.
void RunGraph(Peer::Role a, Peer::Role b) {
  StrellCtlST ctl;
  Peer* pa = new Peer(a);
  Peer* pb = new Peer(b);
  ctl.AddComponent(OwnPtr<StrellComponent>(pa), u"a");
  // The links go in with the second component. In the stream case the one from b back to a carries
  // nothing.
  StrellLinks links;
  links.Add(&pa->out, &pb->in);
  links.Add(&pb->out, &pa->in);
  ctl.AddComponent(OwnPtr<StrellComponent>(pb), u"b", links, ComponentRole::Root);
  ctl.Run();
}

void BM_StrellPingPong(benchmark::State& state) {
  for (auto _ : state) RunGraph(Peer::kServe, Peer::kReturn);
  state.SetItemsProcessed(state.iterations() * kPasses);
}

void BM_StrellStream(benchmark::State& state) {
  for (auto _ : state) RunGraph(Peer::kProduce, Peer::kConsume);
  state.SetItemsProcessed(state.iterations() * kPasses);
}

// A queue between two threads, bounded like an in-port's store.
class ThreadQueue {
 public:
  explicit ThreadQueue(size_t limit) : m_limit(limit) {}
  void Put(void* p) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested again after every wake-up, so a spurious one cannot push the queue
    // past its limit.
    m_notFull.wait(lock, [&] { return m_items.size() < m_limit; });
    m_items.push_back(p);
    m_notEmpty.notify_one();
  }
  void* Take() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_notEmpty.wait(lock, [&] { return !m_items.empty(); });
    void* p = m_items.front();
    m_items.pop_front();
    m_notFull.notify_one();
    return p;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_notEmpty, m_notFull;
  std::deque<void*> m_items;
  size_t m_limit;
};

void BM_ThreadPingPong(benchmark::State& state) {
  for (auto _ : state) {
    ThreadQueue there(3), back(3);
    std::thread peer([&] {
      for (uint32_t i = 0; i < kPasses / 2; ++i) back.Put(there.Take());
    });
    int token = 0;
    void* p = &token;
    for (uint32_t i = 0; i < kPasses / 2; ++i) {
      there.Put(p);
      p = back.Take();
    }
    // The thread refers to both queues and must end before they go out of scope.
    peer.join();
  }
  state.SetItemsProcessed(state.iterations() * kPasses);
}

void BM_ThreadStream(benchmark::State& state) {
  for (auto _ : state) {
    ThreadQueue q(3);
    std::thread consumer([&] {
      for (uint32_t i = 0; i < kPasses; ++i) q.Take();
    });
    int token = 0;
    for (uint32_t i = 0; i < kPasses; ++i) q.Put(&token);
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * kPasses);
}

// Real time, since part of the threads' work happens off the timed thread. It also adds
// "/real_time" to the names, which main relies on.
BENCHMARK(BM_StrellPingPong)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadPingPong)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrellStream)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadStream)->UseRealTime()->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Time per iteration in the case's own unit, milliseconds here; a repeated name keeps its last
    // run.
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto pair = [&](const char* strell, const char* threads, const char* what) {
    auto s = reporter.ns.find(std::string(strell) + "/real_time");
    auto t = reporter.ns.find(std::string(threads) + "/real_time");
    // A case left out by a filter has no entry, and its pair is not printed.
    if (s == reporter.ns.end() || t == reporter.ns.end()) return;
    // Both times are per iteration of kPasses quanta, in the reporter's unit (ms).
    double sNs = s->second * 1e6 / kPasses, tNs = t->second * 1e6 / kPasses;
    // 40 ms per iteration gives 40e6 / 20000 = 2000 ns per quantum, or 1e3 / 2000 = 0.50 M/s;
    // against 10000 ns for the threads that prints 5.0x.
    std::printf("%s: components %.1f ns per quantum (%.2f M quanta/s), threads %.1f ns (%.2f M/s); "
                "components are %.1fx the threads' rate\n",
                what, sNs, 1e3 / sNs, tNs, 1e3 / tNs, tNs / sNs);
  };
  std::printf("\n");
  pair("BM_StrellPingPong", "BM_ThreadPingPong", "ping-pong");
  pair("BM_StrellStream", "BM_ThreadStream", "stream");
  return 0;
}
