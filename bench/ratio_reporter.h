// A console reporter that also remembers each benchmark's time per iteration, so a benchmark
// program can compare ours with the reference after the run. Benchmarks are named
// BM_<scenario>_ours and BM_<scenario>_ref (with any argument suffix after them).
//
// Every comparison is printed the same way round, from the median of the repetitions
// (--benchmark_repetitions=N; one run counts as one repetition):
//   "<scenario>: ours is 2.10 times faster than <reference>"
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// The median of a list of samples; 0 for none.
inline double median_of(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t const middle = samples.size() / 2;
  if (samples.size() % 2 == 1) return samples[middle];
  return (samples[middle - 1] + samples[middle]) / 2;
}

// "ours is N times faster than REF" or "ours is N times slower than REF", from the two times
// per operation (lower is better). Empty when either time is missing.
inline std::string compare_times(double ours, double reference, std::string const& reference_name) {
  if (ours <= 0 || reference <= 0) return std::string();
  bool const faster = ours <= reference;
  double const factor = faster ? reference / ours : ours / reference;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", factor);
  return std::string("ours is ") + text + (faster ? " times faster than " : " times slower than ") +
         reference_name;
}

// Prints one comparison line under a label; nothing when either time is missing.
inline void print_comparison(std::string const& label, double ours, double reference,
                             std::string const& reference_name) {
  std::string const text = compare_times(ours, reference, reference_name);
  if (!text.empty()) std::printf("  %-40s %s\n", label.c_str(), text.c_str());
}

// The same from two rates (operations per second; higher is better).
inline void print_rate_comparison(std::string const& label, double ours_rate,
                                  double reference_rate, std::string const& reference_name) {
  if (ours_rate <= 0 || reference_rate <= 0) return;
  print_comparison(label, 1 / ours_rate, 1 / reference_rate, reference_name);
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (auto const& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      times_[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Median time per iteration of one benchmark over its repetitions, 0 when it did not run.
  double time_of(std::string const& name) const {
    auto found = times_.find(name);
    return found == times_.end() ? 0 : median_of(found->second);
  }

  // Prints the comparison of two named benchmarks under a label of the caller's choosing.
  void print_ratio(char const* label, std::string const& ours, std::string const& reference) const {
    print_comparison(label, time_of(ours), time_of(reference), reference);
  }

  // Prints one comparison per BM_<scenario>_ours / BM_<scenario>_ref pair.
  void print_ratios() const {
    std::printf("\nours against the reference (median time per iteration)\n");
    for (auto const& entry : times_) {
      std::string const& name = entry.first;
      auto at = name.find("_ours");
      if (at == std::string::npos) continue;
      std::string reference = name.substr(0, at) + "_ref" + name.substr(at + 5);
      if (times_.count(reference) == 0) continue;
      print_comparison(name.substr(0, at) + name.substr(at + 5), time_of(name),
                       time_of(reference), reference);
    }
  }

private:
  std::map<std::string, std::vector<double>> times_;
};

// Runs every registered benchmark and prints the ours/_ref comparisons after them.
inline int run_benchmarks_with_ratios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

#define VELMORA_BENCHMARK_MAIN_WITH_RATIOS() \
  int main(int argc, char** argv) { return run_benchmarks_with_ratios(argc, argv); }
