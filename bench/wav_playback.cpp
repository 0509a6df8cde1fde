// Playback of a cached WAV file as the media thread does it, 10 ms (160 bytes) per iteration:
// our player (cache lookup under audio_mutex, header state, decoding) against the bare work
// underneath it: a copy out of memory for PCM, libgsm's WAV49 decoder for GSM.
#include <gsm.h>

#include <cstring>
#include <string>

#include "media/audio_files.h"
#include "media/audio_player.h"
#include "core/wav_file.h"
#include "ratio_reporter.h"

namespace {

constexpr int seconds = 10;

str make_file(int format) {
  int bytes = format == wav_format_gsm ? seconds * 1625 : seconds * 16000;
  str data(nullptr, bytes);
  char* p = data.writable_data();
  for (int i = 0; i < bytes; i++) p[i] = char((i * 37) & 0xff);
  if (format == wav_format_gsm)
    for (int i = 0; i < bytes; i += 65) p[i] = char(0xd0);
  return wav_header(format, uint32_t(bytes)) + data;
}

void play(benchmark::State& state, int format) {
  audio_cache["bench.wav"].data = make_file(format);
  audio_cache["bench.wav"].use_count = 1;
  audio_player player;
  player.open("bench.wav", false);
  for (auto _ : state) {
    str piece = player.read(160);
    if (piece.is_empty()) {
      player.rewind();
      piece = player.read(160);
    }
    benchmark::DoNotOptimize(piece.data());
  }
  player.close();
  audio_queue.clear();
}

void BM_pcm_play_ours(benchmark::State& state) { play(state, wav_format_pcm); }
void BM_gsm_play_ours(benchmark::State& state) { play(state, wav_format_gsm); }

void BM_pcm_play_ref(benchmark::State& state) {
  std::string file(seconds * 16000, 'x');
  size_t position = 0;
  char out[160];
  for (auto _ : state) {
    if (position + 160 > file.size()) position = 0;
    memcpy(out, file.data() + position, 160);
    position += 160;
    benchmark::DoNotOptimize(out);
  }
}

void BM_gsm_play_ref(benchmark::State& state) {
  str file = make_file(wav_format_gsm);
  gsm coder = gsm_create();
  int on = 1;
  gsm_option(coder, GSM_OPT_WAV49, &on);
  gsm_signal samples[320];
  int position = 60, quarter = 0;
  for (auto _ : state) {
    // One 65-byte block holds 40 ms: decode it every fourth 10 ms read.
    if (quarter++ % 4 == 0) {
      if (position + 65 > file.length()) position = 60;
      auto* block = reinterpret_cast<gsm_byte*>(const_cast<char*>(file.data() + position));
      gsm_decode(coder, block, samples);
      gsm_decode(coder, block + 33, samples + 160);
      position += 65;
    }
    benchmark::DoNotOptimize(samples);
  }
  gsm_destroy(coder);
}

}  // namespace

BENCHMARK(BM_pcm_play_ours);
BENCHMARK(BM_pcm_play_ref);
BENCHMARK(BM_gsm_play_ours);
BENCHMARK(BM_gsm_play_ref);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
