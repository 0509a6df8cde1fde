// A console reporter that also remembers each benchmark's time per iteration, so a benchmark
// program can print "ours / reference" ratios after the run. Benchmarks are named
// BM_<scenario>_ours and BM_<scenario>_ref (with any argument suffix after them).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

class ratio_reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (auto const& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Time per iteration of one run, 0 when it did not run.
  double time_of(std::string const& name) const {
    auto found = times_.find(name);
    return found == times_.end() ? 0 : found->second;
  }

  // Prints the ratio of two named runs under a label of the caller's choosing.
  void print_ratio(char const* label, std::string const& ours, std::string const& reference) const {
    double mine = time_of(ours), theirs = time_of(reference);
    if (mine > 0 && theirs > 0) std::printf("  %-40s %.2f\n", label, mine / theirs);
  }

  // Prints one line per pair: time of ours divided by time of the reference (below 1: faster).
  void print_ratios() const {
    std::printf("\nratio ours/reference (time per iteration, lower is better)\n");
    for (auto const& [name, time] : times_) {
      auto at = name.find("_ours");
      if (at == std::string::npos) continue;
      std::string reference = name.substr(0, at) + "_ref" + name.substr(at + 5);
      auto other = times_.find(reference);
      if (other == times_.end() || other->second <= 0) continue;
      std::printf("  %-40s %.2f\n", (name.substr(0, at) + name.substr(at + 5)).c_str(),
                  time / other->second);
    }
  }

private:
  std::map<std::string, double> times_;
};

// Runs every registered benchmark and prints the ours/_ref ratios after them.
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
