// G.729 encoding and decoding, ours against bcg729 (voice activity detection off), on the same
// audio (a tone with noise) and the same frames (bcg729's encoding of it): time per frame, the
// ratio, and channels per core (10 ms of audio per frame, one direction).
// On a busy machine run it as `bench_g729 --benchmark_repetitions=12
// --benchmark_enable_random_interleaving=true`, so that both sides see the same load.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "codecs/g729.h"
#include "ratio_reporter.h"

#ifdef HAVE_REF_bcg729
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace {

constexpr int frame_count = 500;

std::vector<uint8_t> const& frames() {
  static std::vector<uint8_t> out = [] {
    std::vector<uint8_t> bytes(frame_count * 10);
    std::mt19937 rng(3);
    auto* enc = initBcg729EncoderChannel(0);
    int16_t x[80];
    for (int k = 0; k < frame_count; k++) {
      for (int i = 0; i < 80; i++)
        x[i] = static_cast<int16_t>(6000 * std::sin((k * 80 + i) * 0.13) + (rng() % 2000) - 1000);
      uint8_t length;
      bcg729Encoder(enc, x, &bytes[k * 10], &length);
    }
    closeBcg729EncoderChannel(enc);
    return bytes;
  }();
  return out;
}

void BM_g729_decode_ours(benchmark::State& state) {
  auto const& in = frames();
  g729_state s;
  s.reset();
  int16_t out[80];
  int k = 0;
  for (auto _ : state) {
    g729_decode_frame(s, &in[k * 10], out);
    benchmark::DoNotOptimize(out);
    k = (k + 1) % frame_count;
  }
}

void BM_g729_decode_ref(benchmark::State& state) {
  auto const& in = frames();
  auto* dec = initBcg729DecoderChannel();
  int16_t out[80];
  int k = 0;
  for (auto _ : state) {
    bcg729Decoder(dec, &in[k * 10], 10, 0, 0, 0, out);
    benchmark::DoNotOptimize(out);
    k = (k + 1) % frame_count;
  }
  closeBcg729DecoderChannel(dec);
}

std::vector<int16_t> const& audio() {
  static std::vector<int16_t> out = [] {
    std::vector<int16_t> x(frame_count * 80);
    std::mt19937 rng(5);
    for (size_t i = 0; i < x.size(); i++)
      x[i] = static_cast<int16_t>(6000 * std::sin(i * 0.13) + 2000 * std::sin(i * 0.41) +
                                  (rng() % 2000) - 1000);
    return x;
  }();
  return out;
}

void BM_g729_encode_ours(benchmark::State& state) {
  auto const& in = audio();
  g729_state s;
  s.reset();
  uint8_t out[10];
  int k = 0;
  for (auto _ : state) {
    g729_encode_frame(s, &in[k * 80], out);
    benchmark::DoNotOptimize(out);
    k = (k + 1) % frame_count;
  }
}

void BM_g729_encode_ref(benchmark::State& state) {
  auto const& in = audio();
  auto* enc = initBcg729EncoderChannel(0);
  uint8_t out[10], length;
  int k = 0;
  for (auto _ : state) {
    bcg729Encoder(enc, const_cast<int16_t*>(&in[k * 80]), out, &length);
    benchmark::DoNotOptimize(out);
    k = (k + 1) % frame_count;
  }
  closeBcg729EncoderChannel(enc);
}

BENCHMARK(BM_g729_decode_ours);
BENCHMARK(BM_g729_decode_ref);
BENCHMARK(BM_g729_encode_ours);
BENCHMARK(BM_g729_encode_ref);

}  // namespace
#endif

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  std::printf("\nchannels per core, one direction (ours / reference)\n");
  for (char const* what : {"decode", "encode"}) {
    std::string name = std::string("BM_g729_") + what;
    double ours = reporter.time_of(name + "_ours"), ref = reporter.time_of(name + "_ref");
    // Times are in nanoseconds; a channel needs one frame every 10 ms.
    if (ours > 0 && ref > 0)
      std::printf("  g729_%-9s %12.0f %12.0f   %s\n", what, 10e6 / ours, 10e6 / ref,
                  compare_times(ours, ref, "bcg729").c_str());
  }
  benchmark::Shutdown();
  return 0;
}
