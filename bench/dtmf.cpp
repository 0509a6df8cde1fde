// In-band DTMF detection per 10 ms frame (80 samples), ours against spandsp's dtmf_rx on the
// same audio: keys of 50 ms with 50 ms gaps, mixed with low noise. After the ratio it prints
// ports per core: one port is 10 ms of audio each 10 ms.
#include <spandsp.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "media/tone_detect.h"
#include "ratio_reporter.h"

namespace {

std::vector<int16_t> const& audio() {
  static std::vector<int16_t> x = [] {
    dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
    std::vector<int16_t> v;
    int16_t buffer[160];
    for (int round = 0; round < 10; round++) {
      dtmf_tx_put(tx, "123A456B789C*0#D", -1);
      int got;
      while ((got = dtmf_tx(tx, buffer, 160)) > 0) v.insert(v.end(), buffer, buffer + got);
    }
    dtmf_tx_free(tx);
    uint32_t r = 7;
    for (auto& s : v) {
      r = r * 1103515245 + 12345;
      s = static_cast<int16_t>(s + static_cast<int>(r >> 26) - 32);
    }
    v.resize(v.size() / 80 * 80);
    return v;
  }();
  return x;
}

void BM_dtmf_detect_ours(benchmark::State& state) {
  auto const& x = audio();
  dtmf_detector d;
  size_t at = 0, keys = 0;
  for (auto _ : state) {
    d.detect(x.data() + at, 80);
    keys += static_cast<size_t>(d.take_digits().length());
    at += 80;
    if (at >= x.size()) at = 0;
  }
  benchmark::DoNotOptimize(keys);
}

void BM_dtmf_detect_ref(benchmark::State& state) {
  auto const& x = audio();
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  size_t at = 0, keys = 0;
  char got[32];
  for (auto _ : state) {
    dtmf_rx(rx, x.data() + at, 80);
    keys += dtmf_rx_get(rx, got, 31);
    at += 80;
    if (at >= x.size()) at = 0;
  }
  dtmf_rx_free(rx);
  benchmark::DoNotOptimize(keys);
}

}  // namespace

BENCHMARK(BM_dtmf_detect_ours);
BENCHMARK(BM_dtmf_detect_ref);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  double const ours = reporter.time_of("BM_dtmf_detect_ours");
  double const ref = reporter.time_of("BM_dtmf_detect_ref");
  if (ours > 0 && ref > 0)
    std::printf("\nports per core (10 ms per 10 ms): ours %.0f, spandsp %.0f\n", 10e6 / ours,
                10e6 / ref);
  benchmark::Shutdown();
  return 0;
}
