// A console reporter that remembers each benchmark's time, so that a benchmark program can
// print the ratio of each measurement to its peer from the same run; and what the benchmark
// programs share for a shared, noisy machine: default flags and the load.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        ns_[run.benchmark_name()].push_back(run.GetAdjustedRealTime() /
                                            benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  /// Nanoseconds per iteration of `name` (the median over its repetitions), or a negative
  /// value when it did not run.
  double ns(const std::string& name) const {
    const auto it = ns_.find(name);
    if (it == ns_.end()) {
      return -1.0;
    }
    std::vector<double> times = it->second;
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    return n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> ns_;
};

/// Runs the registered benchmarks, then prints "subject / peer" time ratios for each pair.
/// On a noisy machine, run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
/// so that both sides of a ratio see the same spells of noise; the ratio then uses medians.
/// `then`, when given, prints more from the same medians.
inline int run_with_ratios(int argc, char** argv,
                           const std::vector<std::pair<std::string, std::string>>& pairs,
                           void (*then)(const ratio_reporter&) = nullptr) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nratios (time of the first over time of the second, same run, medians):\n");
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
  if (then != nullptr) {
    then(reporter);
  }
  return 0;
}

/// Prints the load averages (1, 5 and 15 minutes) and the number of processors, so that a
/// reader can judge how noisy the machine was.
inline void print_load(const char* when) {
  std::array<double, 3> load{};
  if (getloadavg(load.data(), 3) == 3) {
    std::printf("load %s: %.2f %.2f %.2f on %u processors\n", when, load[0], load[1], load[2],
                std::thread::hardware_concurrency());
  }
}

/// A program's arguments with defaults added for the flags it was not given.
class command_line {
 public:
  command_line(int argc, char** argv) : args_(argv, argv + argc) {}

  /// Appends `flags` unless an argument already starts with `unless`.
  void default_to(std::string_view unless, std::initializer_list<std::string_view> flags) {
    if (std::any_of(args_.begin() + 1, args_.end(),
                    [&](const char* a) { return std::string_view(a).starts_with(unless); })) {
      return;
    }
    for (const std::string_view f : flags) {
      args_.push_back(owned_.emplace_back(f).data());  // a deque: earlier strings stay put
    }
  }

  int argc() const { return static_cast<int>(args_.size()); }
  char** argv() { return args_.data(); }

 private:
  std::vector<char*> args_;
  std::deque<std::string> owned_;
};

}  // namespace bench
