// A console reporter that also keeps each benchmark's time per iteration,
// so that a benchmark's main can print ratios against a peer measured in
// the same run. With repetitions the median stands for the case.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // cpuTime: keep CPU time (steadier on a shared machine) instead of real time.
  explicit RatioReporter(bool cpuTime = false) : m_cpuTime(cpuTime) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const double t = m_cpuTime ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Iteration)
        times.emplace(r.run_name.str(), t);
      else if (r.aggregate_name == "median")
        times[r.run_name.str()] = t;
    }
  }

  std::map<std::string, double> times;

 private:
  bool m_cpuTime;
};
