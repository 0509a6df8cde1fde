// The conference mixer with 3, 10 and 60 members, 10 ms of the conference per iteration:
//
// - BM_conference_step_ours/N: every member's 10 ms frame through the input gate into its queue,
//   then one mix step (the sum, and every member's own mix without itself, into its stream).
// - BM_conference_path_ours/N: the whole media path of the members without the sockets: each
//   member's 20 ms PCMU packet through the receive path every other step, the mix step, and
//   every member's outgoing 10 ms frame encoded to PCMU again. N x 10 ms over its time is the
//   number of conference ports one core could carry (the socket calls not counted).
// - BM_conference_step_ref/N: sox mixing the same frames (sox -m over the members' recordings),
//   per 10 ms of audio. sox makes one sum for everybody; the conference gives every member a
//   mix of its own, so ours does N outputs where sox does one.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "codecs/g711.h"
#include "core/lock.h"
#include "core/setting_values.h"
#include "core/time_value.h"
#include "media/conference_mixer.h"
#include "media/jitter_stream.h"
#include "media/media_port.h"
#include "media/playout.h"
#include "media/rtp_receive.h"
#include "net/network_config.h"
#include "ratio_reporter.h"
#include "sip/transport/server_lock.h"

namespace {

constexpr int conference = 77;
constexpr int ref_seconds = 60;  // long enough that the start of sox hardly counts

// 10 ms of member m's voice, frame number n: a tone of its own at a speaking level.
str member_frame(int m, int n) {
  int16_t samples[80];
  double f = 300 + 37 * m;
  for (int i = 0; i < 80; i++)
    samples[i] = int16_t(8000 * std::sin(2 * M_PI * f * (n * 80 + i) / 8000.0));
  return str(samples, 160);
}

str loopback() { return str(char(127), char(0), char(0), char(1)); }

struct conference_bed {
  std::vector<int> ports;

  explicit conference_bed(int members) {
    srv_run_mutex.lock();
    for (int m = 0; m < members; m++) {
      int i = alloc_call_port(str(("mix-" + std::to_string(m)).c_str()), "t");
      setup_call_port(i);
      media_port& p = media_ports[i];
      p.remote_codecs.add(0, codec_ulaw);
      p.send_codec = codec_ulaw;
      p.local_key.clear();
      set_conference(i, conference);
      ports.push_back(i);
    }
  }
  ~conference_bed() {
    for (int i : ports) free_call_port(i);
    srv_run_mutex.unlock();
  }
  // What the mixer gave a member, taken away as the send batch would.
  static void drop_output(int index) {
    media_port& p = media_ports[index];
    int s = find_stream(p, conference_source);
    if (s >= 0 && !p.streams[s].is_empty()) p.streams[s].pop();
  }
};

void BM_conference_step_ours(benchmark::State& state) {
  int const n = int(state.range(0));
  conference_bed bed(n);
  confmix* mixer = find_confmix(conference);
  std::vector<str> frames[2];
  for (int m = 0; m < n; m++)
    for (int k = 0; k < 2; k++) frames[k].push_back(member_frame(m, k));
  int step = 0;
  for (auto _ : state) {
    for (int m = 0; m < n; m++) mixer->member_input(bed.ports[m], frames[step & 1][m]);
    mixer->mix_step();
    for (int i : bed.ports) conference_bed::drop_output(i);
    step++;
  }
  state.counters["members"] = n;
}

void BM_conference_path_ours(benchmark::State& state) {
  int const n = int(state.range(0));
  conference_bed bed(n);
  confmix* mixer = find_confmix(conference);
  // 20 ms PCMU packets of each member, numbered on as a phone sends them.
  std::vector<str> voice;
  for (int m = 0; m < n; m++) {
    str payload(nullptr, 160);
    char* p = payload.writable_data();
    for (int k = 0; k < 2; k++) {
      str frame = member_frame(m, k);
      for (int i = 0; i < 80; i++) {
        int16_t s;
        std::memcpy(&s, frame.data() + 2 * i, 2);
        p[80 * k + i] = char(g711::encode_ulaw(s));
      }
    }
    voice.push_back(payload);
  }
  uint16_t seq = 1;
  uint32_t ts = 0;
  int step = 0;
  for (auto _ : state) {
    if (step % 2 == 0) {
      for (int m = 0; m < n; m++) {
        uint8_t h[12] = {0x80, 0, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24),
                         uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), 0, 0, 0, uint8_t(m + 1)};
        receive_rtp(bed.ports[m], str(h, 12) + voice[m], ip_port(loopback(), 20000 + 2 * m),
                    rtimestamp::current());
      }
      seq++;
      ts += 160;
    }
    mixer->mix_step();
    for (int i : bed.ports) benchmark::DoNotOptimize(next_frame(i, codec_ulaw).length());
    step++;
  }
  state.counters["members"] = n;
}

// ---- sox ----

std::string scratch;

void write_recordings(int members) {
  for (int m = 0; m < members; m++) {
    std::string name = scratch + "/member" + std::to_string(m) + ".raw";
    struct stat st;
    if (::stat(name.c_str(), &st) == 0) continue;
    FILE* f = std::fopen(name.c_str(), "wb");
    for (int k = 0; k < ref_seconds * 100; k++) {
      str frame = member_frame(m, k);
      std::fwrite(frame.data(), 1, 160, f);
    }
    std::fclose(f);
  }
}

void BM_conference_step_ref(benchmark::State& state) {
  int const n = int(state.range(0));
  write_recordings(n);
  std::string command = "sox -D -m";
  for (int m = 0; m < n; m++)
    command += " -t raw -r 8000 -e signed-integer -b 16 -c 1 " + scratch + "/member" +
               std::to_string(m) + ".raw";
  command += " -t raw /dev/null 2>/dev/null";
  for (auto _ : state) {
    rtimestamp start = rtimestamp::current();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sox failed (is it installed?)");
      break;
    }
    double seconds = double((rtimestamp::current() - start).value) / 1e9;
    state.SetIterationTime(seconds / (ref_seconds * 100));
  }
  state.counters["members"] = n;
}

}  // namespace

BENCHMARK(BM_conference_step_ours)->Arg(3)->Arg(10)->Arg(60);
BENCHMARK(BM_conference_step_ref)->Arg(3)->Arg(10)->Arg(60)->UseManualTime()->Iterations(3);
BENCHMARK(BM_conference_path_ours)->Arg(3)->Arg(10)->Arg(60);

int main(int argc, char** argv) {
  rtimestamp_init_clock();
  init_codecs("0 8 3 2 9 18");
  media_register();
  system_ipv4 = true;
  system_ipv6 = false;
  store_setting(setting::port_begin, "40000");
  store_setting(setting::port_end, "59999");
  store_setting(setting::port_bind4, "127.0.0.1");
  char dir[] = "/tmp/velmora-mixer-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  scratch = dir;

  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nconference step, ours (every member its own mix) against sox -m (one sum)\n");
  for (int n : {3, 10, 60}) {
    std::string const a = std::to_string(n);
    print_comparison(a + " members", reporter.time_of("BM_conference_step_ours/" + a),
                     reporter.time_of("BM_conference_step_ref/" + a + "/iterations:3/manual_time"),
                     "sox -m");
  }
  std::printf("\nconference ports per core (receive, mix and encode; sockets not counted)\n");
  for (int n : {3, 10, 60}) {
    std::string const a = std::to_string(n);
    double step_ns = reporter.time_of("BM_conference_path_ours/" + a);
    double mix_ns = reporter.time_of("BM_conference_step_ours/" + a);
    if (step_ns > 0)
      std::printf("  %2d members: %.0f ns per 10 ms, %.0f ports per core (mixer alone: %.0f)\n", n,
                  step_ns, n * 1e7 / step_ns, mix_ns > 0 ? n * 1e7 / mix_ns : 0.0);
  }
  benchmark::Shutdown();
  std::system(("rm -rf " + scratch).c_str());
  return 0;
}
