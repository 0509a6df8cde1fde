#include "media/conference_mixer.h"

#include <cstring>

#include "callport/call_port_media_hooks.h"
#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "media/jitter_stream.h"
#include "media/media_port.h"
#include "media/passthrough.h"
#include "media/playout.h"
#include "media/rtp_receive.h"

std::map<int, confmix> confmixs;

namespace {

constexpr int frame_samples = 80;
constexpr int frame_bytes = 160;
constexpr int gate_floor = 1024;
// Two 10 ms steps per run halve the timer load.
constexpr int64_t run_interval_ms = 20;

bool valid(int index) { return index >= 0 && index < media_port_count; }

// The first blank-separated word of `list`, and the rest from the second word on.
str first_word(str const& list, str& rest) {
  str word = list.word(0, " ");
  rest = list.word_rest(1, " ");
  return word;
}

void read_samples(str const& frame, int16_t* samples) {
  std::memcpy(samples, frame.data(), frame_bytes);
}

int16_t clamp16(int32_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

int conference_timeout_seconds() {
  int t = get_setting(setting::timeout_conference).to_int();
  return t < 10 ? 10 : t;
}

// The output of one member: sum less its own frame, clamped, in network byte order because
// the stream carries it as L16 (RFC 3551 4.5.11), which the send path decodes as such. The
// output level follows it also when nobody is to hear it (`heard` false: an empty result).
str member_output(confmix_member& m, int32_t const* sum, bool heard) {
  int16_t out[frame_samples];
  if (m.current >= 0) {
    int16_t const* own = m.slots[m.current];
    for (int i = 0; i < frame_samples; i++) out[i] = clamp16(sum[i] - own[i]);
  } else {
    for (int i = 0; i < frame_samples; i++) out[i] = clamp16(sum[i]);
  }
  m.track_output_level(out);
  if (!heard) return str();
  str payload(nullptr, frame_bytes);
  char* p = payload.writable_data();
  for (int i = 0; i < frame_samples; i++) {
    uint16_t v = static_cast<uint16_t>(out[i]);
    p[2 * i] = static_cast<char>(v >> 8);
    p[2 * i + 1] = static_cast<char>(v & 0xff);
  }
  return payload;
}

// The receive path's hook: pieces of a member's audio, or the end of a telephone event.
void conference_input(int index, str const& piece, bool end_of_event) {
  if (!valid(index)) return;
  confmix* mixer = find_confmix(media_ports[index].conference);
  if (!mixer) return;
  if (end_of_event)
    mixer->reset_member(index);
  else
    mixer->member_input(index, piece);
}

}  // namespace

int32_t frame_peak(int16_t const* samples, int count) {
  int32_t peak = 0;
  for (int i = 0; i < count; i++)
    if (samples[i] > peak) peak = samples[i];
  return peak;
}

// ---- The gate ----

bool confmix_member::accept_input(str const& frame) {
  if (frame.length() != frame_bytes) return true;
  int16_t samples[frame_samples];
  read_samples(frame, samples);
  return accept_samples(samples);
}

bool confmix_member::accept_samples(int16_t const* samples) {
  int32_t p = frame_peak(samples, frame_samples);
  // Fast rise, slow fall.
  input_level = input_level < p ? (7 * input_level + p) / 8 : (127 * input_level + p) / 128;
  if (input_level >= threshold) {
    // A member who speaks loudly raises the gate by 0.4 % a frame.
    if (input_level > 4 * threshold) threshold = threshold * 256 / 255;
    return true;
  }
  // Below the threshold: kept out only while the member hears audio at least twice as loud,
  // of peak 1024 or more (its echo of the conference, or line noise).
  if (output_level / 2 < p || input_level > output_level / 2 || output_level <= gate_floor - 1)
    return true;
  if (threshold > gate_floor) threshold = threshold * 2047 / 2048;
  return false;
}

void confmix_member::track_output_level(int16_t const* samples) {
  int32_t p = frame_peak(samples, frame_samples);
  output_level = output_level < p ? (3 * output_level + p) / 4 : (63 * output_level + p) / 64;
}

// ---- Members ----

void confmix::add_member(int index) {
  if (!valid(index)) return;
  bool first = members.empty();
  if (!members.try_emplace(index).second) return;
  attach_stream(media_ports[index], conference_source);
  if (first) start_timer();
}

void confmix::remove_member(int index) {
  auto found = members.find(index);
  if (found == members.end()) return;
  if (valid(index)) detach_stream(media_ports[index], conference_source);
  members.erase(found);
  if (members.empty()) stop_timer();
}

void confmix::member_input(int index, str const& frame) {
  auto found = members.find(index);
  if (found == members.end() || frame.length() != frame_bytes) return;
  confmix_member& m = found->second;
  int16_t samples[frame_samples];
  read_samples(frame, samples);
  // The gate always runs, so that the levels follow every frame.
  bool ok = m.accept_samples(samples);
  if (!ok || m.waiting() >= confmix_member::max_waiting) return;
  std::memcpy(m.slots[m.write], samples, frame_bytes);
  m.write = (m.write + 1) & (confmix_member::slot_count - 1);
}

void confmix::reset_member(int index) {
  auto found = members.find(index);
  if (found == members.end()) return;
  confmix_member& m = found->second;
  m.read = m.write = 0;
  m.current = -1;
  m.input_level = m.output_level = 0;
}

// ---- Timer ----

void confmix::start_timer() {
  due = rtimestamp::current();
  schedule();
}

void confmix::schedule() { schedule_at(rtimestamp::current()); }

void confmix::schedule_at(rtimestamp now) {
  if (due.is_zero()) {
    due = now + rtimestamp::from_ms(run_interval_ms / 2);
  } else {
    due += rtimestamp::from_ms(run_interval_ms);
    // A late mixer runs at once and goes on in 20 ms steps from now, instead of piling up.
    if (due < now) due = now;
  }
  timer.start_at(rtp_thread_queue, due, callback(&confmix::next_sample, int(number)));
}

void confmix::next_sample(int number) {
  confmix* mixer = find_confmix(number);
  if (!mixer) return;
  mixer->mix_step();
  mixer->mix_step();
  mixer->schedule();
}

// ---- Mixing ----

void confmix::mix_step() {
  int32_t sum[frame_samples] = {};
  for (auto& [index, m] : members) {
    if (m.read == m.write) {
      m.current = -1;
      continue;
    }
    m.current = m.read;
    m.read = (m.read + 1) & (confmix_member::slot_count - 1);
    int16_t const* frame = m.slots[m.current];
    for (int i = 0; i < frame_samples; i++) sum[i] += frame[i];
  }
  if (player.is_open()) {
    str f = player.read(frame_bytes);
    if (f.length() == frame_bytes) {
      int16_t samples[frame_samples];
      read_samples(f, samples);
      for (int i = 0; i < frame_samples; i++) sum[i] += samples[i];
    } else {
      // The file ended (or could not be read): the next one is heard from the next step on.
      player.close();
      if (!files.is_empty()) {
        str rest;
        str next = first_word(files, rest);
        files = rest;
        if (!next.is_empty()) player.open(next, false);
      }
    }
  }
  for (auto& [index, m] : members) {
    // The member hears nothing when both its streams are taken by other sources.
    bool heard = valid(index) && find_stream(media_ports[index], conference_source) >= 0;
    str out = member_output(m, sum, heard);
    if (heard) append_rtp_payload(index, conference_source, codec_linear, out);
  }
}

void confmix::add_play_file(str const& names) {
  if (player.is_open()) {
    if (names.is_empty()) return;
    files = files.is_empty() ? names : files + " " + names;
    return;
  }
  str rest;
  str first = first_word(names, rest);
  files = rest;
  if (!first.is_empty()) player.open(first, false);
}

// ---- Conferences ----

int confmix_count() { return static_cast<int>(confmixs.size()); }

confmix* find_confmix(int number) {
  if (number == 0) return nullptr;
  auto found = confmixs.find(number);
  return found == confmixs.end() ? nullptr : &found->second;
}

void leave_conference(int index) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  if (port.conference == 0) return;
  auto found = confmixs.find(port.conference);
  port.conference = 0;
  if (found == confmixs.end()) return;
  found->second.remove_member(index);
  if (found->second.members.empty()) confmixs.erase(found);
}

void set_conference(int index, int number) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  if (number == port.conference) return;
  leave_conference(index);
  // A free port has no dialog to time out and joins nothing: no member outlives its port.
  if (call_ports[index].is_free()) return;
  if (number != 0) {
    port.conference = number;
    confmix& mixer = confmixs.try_emplace(number).first->second;
    mixer.number = number;
    mixer.add_member(index);
    if (log_enabled(log_media, 6))
      log_message(log_media, 6,
                  str_format("Port %d joins conference %d (%d members)", index, number,
                             int(mixer.members.size())));
  }
  if (call_port_media.set_rtp_timeout)
    call_port_media.set_rtp_timeout(index, conference_timeout_seconds());
  // A member's send batch must run to send the mix: a port that relayed its one peer's packets
  // unchanged stops doing so on joining, and may start again on leaving.
  update_passthrough(index);
}

bool play_conference_announcement(int number, str const& names) {
  confmix* mixer = find_confmix(number);
  if (!mixer) return false;
  mixer->add_play_file(names);
  return true;
}

void conference_mixer_register() {
  call_port_media.set_conference = set_conference;
  call_port_media.conference_announcement = play_conference_announcement;
  media_conference_input = conference_input;
}
