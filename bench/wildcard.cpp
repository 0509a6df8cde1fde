// Dial-pattern lists as permission checks use them (every pattern of a list against one account
// name); against fnmatch on the same patterns.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/wildcard.h"

namespace {

char const* const patterns[] = {"41",  "42",  "1*",          "2??", "[3-5]0?",
                                "*99", "8*1", "7[0-9][0-9]", "*",   "12*34*56"};
char const* const names[] = {"41", "205", "4711", "799", "123456", "501", "8001", "99"};

void BM_pattern_list_ours(benchmark::State& state) {
  std::vector<str> p, n;
  for (char const* x : patterns) p.emplace_back(x);
  for (char const* x : names) n.emplace_back(x);
  for (auto _ : state)
    for (str const& name : n)
      for (str const& pattern : p) benchmark::DoNotOptimize(wildcard_match(name, pattern));
}
BENCHMARK(BM_pattern_list_ours);

void BM_pattern_list_ref(benchmark::State& state) {
  for (auto _ : state)
    for (char const* name : names)
      for (char const* pattern : patterns) benchmark::DoNotOptimize(fnmatch(pattern, name, 0) == 0);
}
BENCHMARK(BM_pattern_list_ref);

// The case that makes a recursive matcher retry exponentially.
std::string const long_number(40, '1');
char const* const many_stars = "*1*1*1*1*1*2";

void BM_many_stars_ours(benchmark::State& state) {
  str name(long_number.data(), int(long_number.size())), pattern(many_stars);
  for (auto _ : state) benchmark::DoNotOptimize(wildcard_match(name, pattern));
}
BENCHMARK(BM_many_stars_ours);

void BM_many_stars_ref(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fnmatch(many_stars, long_number.c_str(), 0) == 0);
}
BENCHMARK(BM_many_stars_ref);

}  // namespace

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
