// Runs the registered benchmarks and prints, for every pair named
// "system/<case>" and "reference/<case>", the ratio of their real times: with
// repetitions, of the medians of the repetitions (one slow run on a busy
// machine moves it least).
// A benchmark program's main is one line: `int main(int c, char** v) { return bench::Main(c, v); }`
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
    }
  }
  // The median of a case's repetitions (of the two middle ones, their mean).
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  void PrintRatios() const {
    std::printf("\n%-50s %10s\n", "case (system / reference)", "ratio");
    for (const auto& [name, t] : times_) {
      if (name.rfind("system/", 0) != 0) continue;
      std::string rest = name.substr(7);
      auto ref = times_.find("reference/" + rest);
      if (ref == times_.end()) continue;
      const double refMedian = Median(ref->second);
      if (refMedian <= 0) continue;
      std::printf("%-50s %9.2fx\n", rest.c_str(), Median(t) / refMedian);
    }
  }

 private:
  std::map<std::string, std::vector<double>> times_;  // every repetition's time
};

inline int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
