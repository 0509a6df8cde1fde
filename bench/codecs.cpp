// Encode and decode speed of the coders against the references: G.711, G.726-32 and G.722
// against spandsp, GSM 06.10 through our wrapper against libgsm called directly. Every
// iteration codes one frame of the media engine: 10 ms (80 samples) for G.711, G.726 and G.722,
// 20 ms (160 samples, one frame) for GSM. After the ratios it prints channels per core: one
// channel is 10 ms of audio each 10 ms in one direction, so channels = 10 ms / time per 10 ms.
//
// G.722 runs against spandsp at 16 kHz, 160 samples in and 80 bytes out per 10 ms: the same
// sub-band coding work as ours at 8 kHz (spandsp's own 8 kHz mode skips the filter bank).
#include <gsm.h>
#include <spandsp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codecs/codec_registry.h"
#include "codecs/g711.h"
#include "codecs/g722.h"
#include "codecs/g726.h"
#include "codecs/gsm_coder.h"
#include "codecs/transcoder.h"
#include "ratio_reporter.h"

namespace {

// Ten seconds of a speech-like test signal at 8 kHz (and at 16 kHz for spandsp's G.722).
std::vector<int16_t> const& signal8() {
  // Built on the first call and kept for the whole run, so pointers into it stay valid.
  static std::vector<int16_t> x = [] {
    std::vector<int16_t> v(80000);
    uint32_t r = 7;
    for (size_t i = 0; i < v.size(); i++) {
      // A linear congruential generator with a fixed start gives the same noise in every run. The
      // unsigned product wraps, which is well defined.
      r = r * 1103515245 + 12345;
      // The loudness rises and falls between 0 and 1 four times a second, a period of 2000
      // samples.
      double envelope = 0.5 + 0.5 * std::sin(i * 2 * M_PI * 4 / 8000);
      // Two tones of about 140 and 891 Hz, plus noise from the top 9 bits of the generator: 0 to
      // 511 less 256 gives -256 to 255. The peak stays below 9000 + 256 = 9256, well inside 16
      // bits.
      v[i] =
          static_cast<int16_t>(envelope * (6000 * std::sin(i * 0.11) + 3000 * std::sin(i * 0.7)) +
                               static_cast<int>(r >> 23) - 256);
    }
    return v;
  }();
  return x;
}

std::vector<int16_t> const& signal16() {
  static std::vector<int16_t> x = [] {
    auto const& s = signal8();
    std::vector<int16_t> v(2 * s.size());
    // Each sample is written twice, so 80,000 samples become 160,000 and the signal still lasts
    // ten seconds at 16 kHz.
    for (size_t i = 0; i < s.size(); i++) v[2 * i] = v[2 * i + 1] = s[i];
    return v;
  }();
  return x;
}

// Hands out the signal frame by frame and moves the caller's position on, starting again when a
// whole frame no longer fits. Position and length count samples, not bytes: frames of 80 wrap
// after 1000 calls, frames of 160 after 500. The pointer goes straight into the signal, so nothing
// is copied.
uint8_t const* frame_at(size_t& at, size_t samples) {
  auto const& s = signal8();
  if (at + samples > s.size()) at = 0;
  auto p = reinterpret_cast<uint8_t const*>(s.data() + at);
  at += samples;
  return p;
}

// Payloads of the whole signal for the decoders, made once per codec.
template <typename encoder>
std::vector<uint8_t> payload_of(size_t bytes_per_sample_x2, encoder encode) {
  auto const& s = signal8();
  // The factor is twice the bytes per sample, so that half a byte can be given as a whole number:
  // 2 makes 80,000 bytes for G.711 and G.722, 1 makes 40,000 for G.726.
  std::vector<uint8_t> out(s.size() * bytes_per_sample_x2 / 2);
  encode(s, out);
  return out;
}

// ---- G.711 ----------------------------------------------------------------------------------

void BM_ulaw_encode_ours(benchmark::State& state) {
  size_t at = 0;
  uint8_t out[80];
  for (auto _ : state) {
    g711::encode_ulaw(frame_at(at, 80), 80, out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_ulaw_encode_ref(benchmark::State& state) {
  // Given null, spandsp allocates the state itself, so it is released with g711_free after the
  // loop.
  g711_state_t* s = g711_init(nullptr, G711_ULAW);
  size_t at = 0;
  uint8_t out[80];
  for (auto _ : state) {
    // frame_at returns bytes for our coders. The data behind them are 16-bit samples, so casting
    // back is correct and correctly aligned.
    g711_encode(s, out, reinterpret_cast<int16_t const*>(frame_at(at, 80)), 80);
    benchmark::DoNotOptimize(out);
  }
  g711_free(s);
}

void BM_ulaw_decode_ours(benchmark::State& state) {
  // Static, because the benchmark library may call this function several times while it looks for
  // an iteration count; the encoding is done once and outside the loop.
  static auto codes = payload_of(2, [](auto const& s, auto& out) {
    g711::encode_ulaw(reinterpret_cast<uint8_t const*>(s.data()), s.size(), out.data());
  });
  size_t at = 0;
  uint8_t out[160];
  for (auto _ : state) {
    // The payload holds exactly 1000 frames of 80 bytes, so the position returns to 0 without
    // leaving a part of a frame.
    if (at + 80 > codes.size()) at = 0;
    g711::decode_ulaw(codes.data() + at, 80, out);
    at += 80;
    benchmark::DoNotOptimize(out);
  }
}

void BM_ulaw_decode_ref(benchmark::State& state) {
  // Our encoder makes the reference's input too, so both decoders read the same bytes.
  static auto codes = payload_of(2, [](auto const& s, auto& out) {
    g711::encode_ulaw(reinterpret_cast<uint8_t const*>(s.data()), s.size(), out.data());
  });
  g711_state_t* s = g711_init(nullptr, G711_ULAW);
  size_t at = 0;
  int16_t out[80];
  for (auto _ : state) {
    if (at + 80 > codes.size()) at = 0;
    g711_decode(s, out, codes.data() + at, 80);
    at += 80;
    benchmark::DoNotOptimize(out);
  }
  g711_free(s);
}

void BM_alaw_encode_ours(benchmark::State& state) {
  size_t at = 0;
  uint8_t out[80];
  for (auto _ : state) {
    g711::encode_alaw(frame_at(at, 80), 80, out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_alaw_encode_ref(benchmark::State& state) {
  g711_state_t* s = g711_init(nullptr, G711_ALAW);
  size_t at = 0;
  uint8_t out[80];
  for (auto _ : state) {
    g711_encode(s, out, reinterpret_cast<int16_t const*>(frame_at(at, 80)), 80);
    benchmark::DoNotOptimize(out);
  }
  g711_free(s);
}

void BM_alaw_decode_ours(benchmark::State& state) {
  static auto codes = payload_of(2, [](auto const& s, auto& out) {
    g711::encode_alaw(reinterpret_cast<uint8_t const*>(s.data()), s.size(), out.data());
  });
  size_t at = 0;
  uint8_t out[160];
  for (auto _ : state) {
    if (at + 80 > codes.size()) at = 0;
    g711::decode_alaw(codes.data() + at, 80, out);
    at += 80;
    benchmark::DoNotOptimize(out);
  }
}

void BM_alaw_decode_ref(benchmark::State& state) {
  static auto codes = payload_of(2, [](auto const& s, auto& out) {
    g711::encode_alaw(reinterpret_cast<uint8_t const*>(s.data()), s.size(), out.data());
  });
  g711_state_t* s = g711_init(nullptr, G711_ALAW);
  size_t at = 0;
  int16_t out[80];
  for (auto _ : state) {
    if (at + 80 > codes.size()) at = 0;
    g711_decode(s, out, codes.data() + at, 80);
    at += 80;
    benchmark::DoNotOptimize(out);
  }
  g711_free(s);
}

// ---- G.726-32 -------------------------------------------------------------------------------

std::vector<uint8_t> const& g726_payload() {
  static auto p = payload_of(1, [](auto const& s, auto& out) {
    // One state runs through the whole signal, because ADPCM codes each sample against a
    // prediction adapted from those before it. The length given is in bytes of output, 40,000 for
    // 80,000 samples.
    g726_state st;
    g726_encode_packed(st, reinterpret_cast<uint8_t const*>(s.data()), s.size() / 2, out.data());
  });
  return p;
}

void BM_g726_encode_ours(benchmark::State& state) {
  g726_state s;
  size_t at = 0;
  uint8_t out[40];
  for (auto _ : state) {
    // The 40 counts packed bytes, not samples: two 4-bit codes share a byte, so the frame of 80
    // samples fills it.
    g726_encode_packed(s, frame_at(at, 80), 40, out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_g726_encode_ref(benchmark::State& state) {
  // 32 kbit/s at 8000 samples a second is 4 bits per sample, with 16-bit linear samples on the
  // other side. The packing puts two codes into a byte, so the reference also turns 80 samples
  // into 40 bytes.
  g726_state_t* s = g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
  size_t at = 0;
  uint8_t out[40];
  for (auto _ : state) {
    g726_encode(s, out, reinterpret_cast<int16_t const*>(frame_at(at, 80)), 80);
    benchmark::DoNotOptimize(out);
  }
  g726_free(s);
}

void BM_g726_decode_ours(benchmark::State& state) {
  auto const& p = g726_payload();
  g726_state s;
  size_t at = 0;
  uint8_t out[160];
  for (auto _ : state) {
    // Only the position goes back to the start. The decoder keeps its state, as a running call
    // would, and adapts across the jump.
    if (at + 40 > p.size()) at = 0;
    g726_decode_packed(s, p.data() + at, 40, out);
    at += 40;
    benchmark::DoNotOptimize(out);
  }
}

void BM_g726_decode_ref(benchmark::State& state) {
  auto const& p = g726_payload();
  g726_state_t* s = g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
  size_t at = 0;
  int16_t out[80];
  for (auto _ : state) {
    if (at + 40 > p.size()) at = 0;
    g726_decode(s, out, p.data() + at, 40);
    at += 40;
    benchmark::DoNotOptimize(out);
  }
  g726_free(s);
}

// ---- G.722 ----------------------------------------------------------------------------------

std::vector<uint8_t> const& g722_payload() {
  static auto p = payload_of(2, [](auto const& s, auto& out) {
    g722_codec c;
    c.encode(s.size(), reinterpret_cast<uint8_t const*>(s.data()), out.data());
  });
  return p;
}

void BM_g722_encode_ours(benchmark::State& state) {
  g722_codec c;
  size_t at = 0;
  uint8_t out[80];
  for (auto _ : state) {
    c.encode(80, frame_at(at, 80), out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_g722_encode_ref(benchmark::State& state) {
  // 64 kbit/s with no options selects 16 kHz samples, which is why this side reads signal16, 160
  // samples at a time.
  g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
  auto const& x = signal16();
  size_t at = 0;
  uint8_t out[80];
  for (auto _ : state) {
    // 160,000 samples make 1000 frames of 160, the same number of steps as ours takes through the
    // 8 kHz signal.
    if (at + 160 > x.size()) at = 0;
    g722_encode(s, out, x.data() + at, 160);
    at += 160;
    benchmark::DoNotOptimize(out);
  }
  g722_encode_free(s);
}

void BM_g722_decode_ours(benchmark::State& state) {
  auto const& p = g722_payload();
  g722_codec c;
  size_t at = 0;
  uint8_t out[160];
  for (auto _ : state) {
    if (at + 80 > p.size()) at = 0;
    // The arguments here are count, output, input, while encode takes count, input, output. The
    // count is in payload bytes, and 80 of them give 80 samples of 8 kHz audio, the 160 bytes of
    // the buffer.
    c.decode(80, out, p.data() + at);
    at += 80;
    benchmark::DoNotOptimize(out);
  }
}

void BM_g722_decode_ref(benchmark::State& state) {
  auto const& p = g722_payload();
  g722_decode_state_t* s = g722_decode_init(nullptr, 64000, 0);
  size_t at = 0;
  // At 16 kHz the same 80 bytes decode to 160 samples, so this buffer holds twice as many samples
  // as ours.
  int16_t out[160];
  for (auto _ : state) {
    if (at + 80 > p.size()) at = 0;
    g722_decode(s, out, p.data() + at, 80);
    at += 80;
    benchmark::DoNotOptimize(out);
  }
  g722_decode_free(s);
}

// ---- GSM 06.10 (20 ms per iteration) --------------------------------------------------------

std::vector<uint8_t> const& gsm_payload() {
  static auto p = [] {
    auto const& s = signal8();
    gsm g = gsm_create();
    // 80,000 samples are 500 frames of 160, each coded into 33 bytes: 16,500 bytes in all.
    std::vector<uint8_t> out(s.size() / 160 * 33);
    for (size_t k = 0; k < s.size() / 160; k++) {
      gsm_signal block[160];
      // gsm_encode takes a pointer to non-const samples, so the frame is copied out of the
      // constant signal. This runs once and is not timed.
      memcpy(block, s.data() + 160 * k, sizeof block);
      gsm_encode(g, block, out.data() + 33 * k);
    }
    gsm_destroy(g);
    return out;
  }();
  return p;
}

void BM_gsm_encode_ours(benchmark::State& state) {
  gsm_coder c;
  size_t at = 0;
  uint8_t out[33];
  for (auto _ : state) {
    c.encode(reinterpret_cast<int16_t const*>(frame_at(at, 160)), out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_gsm_encode_ref(benchmark::State& state) {
  gsm g = gsm_create();
  size_t at = 0;
  uint8_t out[33];
  for (auto _ : state) {
    // The cast serves only libgsm's non-const parameter; the frame is passed directly so that no
    // copy is added to the measured time.
    gsm_encode(g, const_cast<gsm_signal*>(reinterpret_cast<gsm_signal const*>(frame_at(at, 160))),
               out);
    benchmark::DoNotOptimize(out);
  }
  gsm_destroy(g);
}

void BM_gsm_decode_ours(benchmark::State& state) {
  auto const& p = gsm_payload();
  gsm_coder c;
  size_t at = 0;
  int16_t out[160];
  for (auto _ : state) {
    if (at + 33 > p.size()) at = 0;
    c.decode(p.data() + at, out);
    at += 33;
    benchmark::DoNotOptimize(out);
  }
}

void BM_gsm_decode_ref(benchmark::State& state) {
  auto const& p = gsm_payload();
  gsm g = gsm_create();
  size_t at = 0;
  gsm_signal out[160];
  for (auto _ : state) {
    if (at + 33 > p.size()) at = 0;
    gsm_decode(g, const_cast<gsm_byte*>(p.data() + at), out);
    at += 33;
    benchmark::DoNotOptimize(out);
  }
  gsm_destroy(g);
}

// ---- The transcoder as the media engine calls it (10 ms, result in a new str) --------------

void BM_transcoder_10ms(benchmark::State& state, int const* codec) {
  init_codecs("0 8 9 18 2 3");
  // One transcoder serves all iterations, so whatever coder state it holds carries on from frame
  // to frame as in a call.
  transcoder t;
  size_t at = 0;
  for (auto _ : state) {
    // The length of 160 is in bytes, the 80 samples of 10 ms. Each iteration encodes and then
    // decodes, so the time covers both directions and the making of the strings.
    str out = t.encode(*codec, str(frame_at(at, 80), 160));
    str back = t.decode(*codec, out, true);
    benchmark::DoNotOptimize(back);
  }
}

}  // namespace

// Each pair shares a name up to _ours or _ref. The channel table in main builds its lookups from
// the same names, so renaming a pair means changing that list too.
BENCHMARK(BM_ulaw_encode_ours);
BENCHMARK(BM_ulaw_encode_ref);
BENCHMARK(BM_ulaw_decode_ours);
BENCHMARK(BM_ulaw_decode_ref);
BENCHMARK(BM_alaw_encode_ours);
BENCHMARK(BM_alaw_encode_ref);
BENCHMARK(BM_alaw_decode_ours);
BENCHMARK(BM_alaw_decode_ref);
BENCHMARK(BM_g726_encode_ours);
BENCHMARK(BM_g726_encode_ref);
BENCHMARK(BM_g726_decode_ours);
BENCHMARK(BM_g726_decode_ref);
BENCHMARK(BM_g722_encode_ours);
BENCHMARK(BM_g722_encode_ref);
BENCHMARK(BM_g722_decode_ours);
BENCHMARK(BM_g722_decode_ref);
BENCHMARK(BM_gsm_encode_ours);
BENCHMARK(BM_gsm_encode_ref);
BENCHMARK(BM_gsm_decode_ours);
BENCHMARK(BM_gsm_decode_ref);
// These have no reference partner and are left out of the channel table, so they appear only as
// plain times.
BENCHMARK_CAPTURE(BM_transcoder_10ms, ulaw_both_ways, &codec_ulaw);
BENCHMARK_CAPTURE(BM_transcoder_10ms, g726_both_ways, &codec_g726);
BENCHMARK_CAPTURE(BM_transcoder_10ms, g722_both_ways, &codec_g722);
BENCHMARK_CAPTURE(BM_transcoder_10ms, gsm_both_ways, &codec_gsm);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  // Channels per core: 10 ms of audio per (time per 10 ms); GSM iterations hold 20 ms.
  std::printf("\nchannels per core, one direction (ours / reference)\n");
  char const* names[] = {"ulaw_encode", "ulaw_decode", "alaw_encode", "alaw_decode", "g726_encode",
                         "g726_decode", "g722_encode", "g722_decode", "gsm_encode",  "gsm_decode"};
  for (char const* name : names) {
    // The rfind call with position 0 tests whether the name starts with gsm; those iterations hold
    // 20 ms of audio, the others 10.
    double ms_per_iteration = std::string(name).rfind("gsm", 0) == 0 ? 20 : 10;
    double ours = reporter.time_of(std::string("BM_") + name + "_ours");
    double ref = reporter.time_of(std::string("BM_") + name + "_ref");
    // A pair is left out unless both of its times are positive, which also keeps the divisions
    // below from dividing by zero.
    if (ours <= 0 || ref <= 0) continue;
    // Milliseconds become nanoseconds, the unit of the times. At 500 ns per 10 ms frame that is
    // 10,000,000 / 500 = 20,000 channels; a GSM frame taking 10,000 ns gives 20,000,000 / 10,000 =
    // 2000.
    std::printf("  %-14s %12.0f %12.0f\n", name, ms_per_iteration * 1e6 / ours,
                ms_per_iteration * 1e6 / ref);
  }
  benchmark::Shutdown();
  return 0;
}
