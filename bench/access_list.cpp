// The access-list check runs on every received datagram. Compare it with the least a check can
// cost: one hash lookup of the masked address.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench/ratio_reporter.h"
#include "net/access_list.h"

namespace {

std::vector<str> sources;  // addresses checked, as received
std::vector<uint32_t> source_values;
std::unordered_map<uint32_t, uint8_t> reference;  // masked /24 -> allow

str address_of(uint32_t v) { return str(char(v >> 24), char(v >> 16), char(v >> 8), char(v)); }

void set_up() {
  if (!sources.empty()) return;
  std::mt19937 random(42);
  // A realistic list: a few hundred denied hosts and networks, some allowed ones.
  for (int i = 0; i < 300; i++) {
    uint32_t v = 0x0A000000u | (random() & 0x00FFFFFFu);
    (void)access_list_set(address_of(v), i % 3 == 0 ? 24 : 32, i % 7 == 0);
    reference[v & 0xFFFFFF00u] = i % 7 == 0;
  }
  (void)access_list_set(address_of(0xC0A80000u), 16, true);
  for (int i = 0; i < 4096; i++) {
    uint32_t v = (i % 2 ? 0x0A000000u : 0xC0A80000u) | (random() & 0x00FFFFFFu);
    sources.push_back(address_of(v));
    source_values.push_back(v);
  }
}

void BM_access_list_check(benchmark::State& state) {
  set_up();
  size_t i = 0, accepted = 0;
  for (auto _ : state) {
    accepted += access_list_check(sources[i++ & 4095]);
  }
  benchmark::DoNotOptimize(accepted);
  state.counters["ns_per_check"] = benchmark::Counter(
      double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_masked_hash_lookup(benchmark::State& state) {
  set_up();
  size_t i = 0, accepted = 0;
  for (auto _ : state) {
    // The reference still reads the address out of its raw bytes, as a real check must.
    str const& s = sources[i++ & 4095];
    unsigned char const* p = reinterpret_cast<unsigned char const*>(s.data());
    uint32_t v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    auto it = reference.find(v & 0xFFFFFF00u);
    accepted += it == reference.end() || it->second;
  }
  benchmark::DoNotOptimize(accepted);
  state.counters["ns_per_check"] = benchmark::Counter(
      double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_access_list_check);
BENCHMARK(BM_masked_hash_lookup);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("access_list_check / masked hash lookup", "BM_access_list_check",
                       "BM_masked_hash_lookup");
  benchmark::Shutdown();
  return 0;
}
