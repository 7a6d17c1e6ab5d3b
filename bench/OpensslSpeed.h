// The peer of the packet benchmarks: `openssl speed` run by the benchmark
// itself, so that both figures come from the same run, and a reporter that
// keeps each case's bytes per second to compare with it.
#pragma once

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

// How often each side is measured; the best figure of each counts, so that
// a moment when other work on the machine took the processor counts against
// neither side.
constexpr int kMeasurements = 3;

// One `openssl speed` figure: bytes per second for blocks of the given
// size; 0 when openssl gives none.
inline double OpensslSpeedOnce(const std::string& args, int blockBytes) {
  std::string cmd = "openssl speed " + args + " -bytes " + std::to_string(blockBytes) + " -seconds 1 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while (p && (n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  // The last line ends with the rate in thousands of bytes per second.
  size_t end = out.find_last_not_of(" \n");
  if (end == std::string::npos || out[end] != 'k') return 0;
  size_t start = out.find_last_of(" \t", end);
  return std::stod(out.substr(start + 1, end - start - 1)) * 1000.0;
}

// Bytes per second of `openssl speed` for blocks of the given size, the
// best of kMeasurements runs; 0 when openssl gives none.
inline double OpensslSpeed(const std::string& args, int blockBytes) {
  double best = 0;
  for (int i = 0; i < kMeasurements; ++i) {
    const double r = OpensslSpeedOnce(args, blockBytes);
    if (r > best) best = r;
  }
  return best;
}

// Encrypting and then MACing the same bytes takes the sum of both times.
inline double SerialRate(double a, double b) { return a > 0 && b > 0 ? 1.0 / (1.0 / a + 1.0 / b) : 0; }

// Keeps each case's bytes per second under "<function> <label>": the best of
// its repetitions (cases run kMeasurements times, as openssl is).
class RateCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      double& best = rates[r.run_name.function_name + " " + r.report_label];
      if (it->second.value > best) best = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Rate(const std::string& name) const {
    auto it = rates.find(name);
    return it == rates.end() ? 0 : it->second;
  }
  std::map<std::string, double> rates;
};
