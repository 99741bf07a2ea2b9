// A console reporter that remembers each benchmark's time, so that a benchmark program can
// print the ratio of each measurement to its peer from the same run.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        ns_[run.benchmark_name()] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  /// Nanoseconds per iteration of `name`, or a negative value when it did not run.
  double ns(const std::string& name) const {
    const auto it = ns_.find(name);
    return it == ns_.end() ? -1.0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

/// Runs the registered benchmarks, then prints "subject / peer" time ratios for each pair.
inline int run_with_ratios(int argc, char** argv,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nratios (time of the first over time of the second, same run):\n");
  for (const auto& [subject, peer] : pairs) {
    const double a = reporter.ns(subject);
    const double b = reporter.ns(peer);
    if (a < 0 || b <= 0) {
      std::printf("  %s / %s: not measured\n", subject.c_str(), peer.c_str());
      continue;
    }
    std::printf("  %-40s %10.1f ns\n  %-40s %10.1f ns\n  ratio %.2fx\n", subject.c_str(), a,
                peer.c_str(), b, a / b);
  }
  return 0;
}

}  // namespace bench
