// Music on hold and recording as the media thread does them, per 10 ms of one call port:
// - a held port's music from an RTP ring (read at its own position, drift checks, mixed in at
//   unity gain) against the bare work underneath: a 160-byte copy out of a ring and a
//   saturating add;
// - one received 20 ms PCMU music packet (header walk, sender check, decoding, the ring
//   writes) against spandsp's G.711 decoder doing the decoding alone;
// - a GSM recording of the two-way frame (trimming, WAV49 blocks, pending bytes) against
//   libgsm's WAV49 encoder alone.
#include <gsm.h>

#include <cstring>

#include "codecs/codec_registry.h"
#include "core/time_value.h"
#include "media/audio_files.h"
#include "media/audio_player.h"
#include "media/media_port.h"
#include "media/music_on_hold.h"
#include "core/wav_file.h"
#include "ratio_reporter.h"

#ifdef HAVE_REF_spandsp
#include <spandsp.h>
#endif

namespace {

constexpr int music_port = 40998;

str music_samples(int samples) {
  str out(nullptr, samples * 2);
  char* p = out.writable_data();
  for (int i = 0; i < samples; i++) {
    int16_t s = int16_t(((i * 97) % 2000 - 1000) * 8);
    std::memcpy(p + 2 * i, &s, 2);
  }
  return out;
}

str pcmu_packet(uint16_t seq) {
  uint8_t h[12] = {0x80, 0, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 0, 0, 0, 0x12, 0x34};
  str payload(nullptr, 160);
  char* p = payload.writable_data();
  for (int i = 0; i < 160; i++) p[i] = char(0x80 + (i * 13) % 100);
  return str(h, 12) + payload;
}

void BM_moh_play_ours(benchmark::State& state) {
  init_codecs("0 8 3 2 9 18");
  moh_rtps.clear();
  moh_rtp& ring = moh_rtps[music_port];
  for (int i = 0; i < 8; i++)
    ring.receive(pcmu_packet(uint16_t(i)), rtimestamp::from_ms(1000 + 20 * i));
  moh_source source;
  source.open("rtp:40998");
  media_port& port = media_ports[0];
  port.moh_volume = 65536;
  port.moh_delta = 0;
  str frame(char(0), 160);
  for (auto _ : state) {
    mix_moh(0, frame, source.read(160));
    benchmark::DoNotOptimize(frame.data());
  }
  moh_rtps.clear();
}

void BM_moh_play_ref(benchmark::State& state) {
  int16_t ring[1280], frame[80] = {};
  str music = music_samples(1280);
  std::memcpy(ring, music.data(), sizeof ring);
  int position = 0;
  for (auto _ : state) {
    int16_t piece[80];
    std::memcpy(piece, ring + position, sizeof piece);
    position = (position + 80) % 1280;
    for (int i = 0; i < 80; i++) {
      int sum = frame[i] + piece[i];
      frame[i] = int16_t(sum > 32767 ? 32767 : sum < -32767 ? -32767 : sum);
    }
    benchmark::DoNotOptimize(frame);
  }
}

void BM_moh_receive_ours(benchmark::State& state) {
  init_codecs("0 8 3 2 9 18");
  moh_rtp ring;
  str packets[16];
  for (int i = 0; i < 16; i++) packets[i] = pcmu_packet(uint16_t(i));
  int64_t ms = 1000;
  int n = 0;
  for (auto _ : state) {
    ring.receive(packets[n++ & 15], rtimestamp::from_ms(ms += 20));
    benchmark::DoNotOptimize(&ring);
  }
  // One packet is 20 ms: per 10 ms of music, half of it.
  state.counters["per_10ms_factor"] = 0.5;
}

#ifdef HAVE_REF_spandsp
void BM_moh_receive_ref(benchmark::State& state) {
  g711_state_t* decoder = g711_init(nullptr, G711_ULAW);
  str packet = pcmu_packet(1);
  int16_t ring[1280];
  int position = 0;
  for (auto _ : state) {
    int16_t out[160];
    g711_decode(decoder, out, reinterpret_cast<uint8_t const*>(packet.data()) + 12, 160);
    std::memcpy(ring + position, out, sizeof out);
    position = (position + 160) % 1280;
    benchmark::DoNotOptimize(ring);
  }
  g711_free(decoder);
}
#endif

void BM_record_gsm_ours(benchmark::State& state) {
  str piece = music_samples(80);
  audio_recorder recorder;
  recorder.start("bench.wav", wav_format_gsm, 1000000);
  int n = 0;
  for (auto _ : state) {
    recorder.record(piece);
    // No file thread here: drop the queued chunks now and then.
    if ((++n & 4095) == 0) {
      mutex_guard guard(audio_mutex);
      audio_queue.clear();
    }
  }
  recorder.stop();
  mutex_guard guard(audio_mutex);
  audio_queue.clear();
}

void BM_record_gsm_ref(benchmark::State& state) {
  str audio = music_samples(320);
  gsm coder = gsm_create();
  int on = 1;
  gsm_option(coder, GSM_OPT_WAV49, &on);
  gsm_signal samples[320];
  std::memcpy(samples, audio.data(), sizeof samples);
  gsm_byte block[65];
  int quarter = 0;
  for (auto _ : state) {
    // One 65-byte block holds 40 ms: encode it every fourth 10 ms piece.
    if (quarter++ % 4 == 0) {
      gsm_encode(coder, samples, block);
      gsm_encode(coder, samples + 160, block + 32);
    }
    benchmark::DoNotOptimize(block);
  }
  gsm_destroy(coder);
}

}  // namespace

BENCHMARK(BM_moh_play_ours);
BENCHMARK(BM_moh_play_ref);
BENCHMARK(BM_moh_receive_ours);
#ifdef HAVE_REF_spandsp
BENCHMARK(BM_moh_receive_ref);
#endif
BENCHMARK(BM_record_gsm_ours);
BENCHMARK(BM_record_gsm_ref);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
