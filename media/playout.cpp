#include "media/playout.h"

#include <cstring>

#include "bus/events.h"
#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "core/log.h"
#include "core/str_format.h"
#include "media/listener.h"
#include "media/media_port.h"
#include "media/music_on_hold.h"
#include "media/rtcp.h"

namespace {

constexpr int window_frames = 1024;

jitter_stream* stream_of(media_port& port, int source) {
  for (jitter_stream& stream : port.streams)
    if (stream.source == source) return &stream;
  return nullptr;
}

bool valid(int index) { return index >= 0 && index < media_port_count; }

str silence() { return str(char(0), 160); }

// Fill statistics, and the drop of one unit from a stream that never ran below two units in
// a whole window (10 ms less delay).
void count_fill(media_port& port) {
  if (!port.playout_started) return;
  port.playout_frames++;
  bool window_ends = port.playout_frames % window_frames == 0;
  for (jitter_stream& stream : port.streams) {
    if (stream.source < 0) continue;
    int n = stream.queued();
    stream.fill_window[n]++;
    if (window_ends && n > 0 && stream.fill_window[0] == 0 && stream.fill_window[1] == 0)
      stream.pop();
  }
  if (!window_ends) return;
  for (jitter_stream& stream : port.streams)
    for (int i = 0; i < jitter_stream::fill_levels; i++) {
      stream.fill_total[i] += stream.fill_window[i];
      stream.fill_window[i] = 0;
    }
  report_jitter(port_index_of(port));
}

void end_of_play_list(media_port& port, int index) {
  if (port.play_alert) srv_send_dialog_eof(call_ports[index].key, port.play_list);
}

// 160 bytes of the play list into the frame, moving to the next file at the end of one.
void play_into(media_port& port, int index, str& frame) {
  str piece = port.player.read(160);
  if (piece.length() == 160) {
    if (port.player.is_loaded()) port.play_heard = true;
    mix_audio(frame, piece);
    return;
  }
  port.player.close();
  if (port.play_queue.empty()) {
    end_of_play_list(port, index);
    if (!port.play_loop) {
      port.play_list.clear();
      return;
    }
    // Files that are all missing, empty or shorter than 10 ms would otherwise be opened again
    // every 10 ms, each time a request to the file thread and a log line.
    if (!port.play_heard) {
      if (log_enabled(log_media, 3))
        log_message(log_media, 3,
                    str_format("%s: play list %s has nothing to play", call_ports[index].key,
                               port.play_list));
      port.play_queue.clear();
      return;
    }
    port.play_heard = false;
    for (int i = 0;; i++) {
      str word = port.play_list.word(i, " ");
      if (word.is_empty()) break;
      port.play_queue.push_back(word);
    }
    if (port.play_queue.empty()) return;
  }
  port.player.open(port.play_queue.front(), false);
  port.play_queue.pop_front();
  piece = port.player.read(160);
  if (piece.length() == 160) mix_audio(frame, piece);
}

void record_and_feed(media_port& port, int index, str const& frame) {
  str both = silence();
  copy_audio(both, frame);
  str said = pop_peer_audio(index);
  if (!said.is_empty()) mix_audio(both, said);
  for (auto& [id, entry] : port.recordings)
    if (!entry.file.is_empty() && entry.recorder.is_open()) entry.recorder.record(both);
  if (!port.listeners.empty()) feed_listeners(index, both);
}

}  // namespace

void queue_rtp_payload(int index, int source, int codec, uint32_t timestamp, str const& payload) {
  if (!valid(index)) return;
  jitter_stream* stream = stream_of(media_ports[index], source);
  if (stream) (void)stream->insert(codec, timestamp, payload);
}

void append_rtp_payload(int index, int source, int codec, str const& payload) {
  if (!valid(index)) return;
  jitter_stream* stream = stream_of(media_ports[index], source);
  if (stream) (void)stream->append(codec, payload);
}

void queue_rtp_event(int index, int source, uint32_t timestamp, int code) {
  if (!valid(index)) return;
  jitter_stream* stream = stream_of(media_ports[index], source);
  if (!stream) return;
  char entry[5] = {char(timestamp >> 24), char(timestamp >> 16), char(timestamp >> 8),
                   char(timestamp), char(code)};
  stream->read = 0;
  stream->write = 1;
  stream->units[0].payload = str(entry, 5);
  stream->units[0].codec = codec_dtmf;
  stream->units[0].timestamp = timestamp;
}

void queue_received_audio(int index, str const& piece) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  if (((port.peer_audio_write - port.peer_audio_read) & 15) >= 15) return;
  port.peer_audio[port.peer_audio_write] = piece;
  port.peer_audio_write = (port.peer_audio_write + 1) & 15;
}

str pop_peer_audio(int index) {
  if (!valid(index)) return str();
  media_port& port = media_ports[index];
  if (port.peer_audio_read == port.peer_audio_write) return str();
  str piece = port.peer_audio[port.peer_audio_read];
  port.peer_audio[port.peer_audio_read].clear();
  port.peer_audio_read = (port.peer_audio_read + 1) & 15;
  return piece;
}

namespace {

// The port's one stream with a source when it is the only one; nullptr otherwise.
jitter_stream* single_stream(media_port& port) {
  jitter_stream* single = nullptr;
  int with_source = 0;
  for (jitter_stream& stream : port.streams)
    if (stream.source >= 0) {
      single = &stream;
      with_source++;
    }
  return with_source == 1 ? single : nullptr;
}

bool others_heard(media_port const& port) {
  return port.player.is_open() || port.moh.is_active() || !port.recordings.empty() ||
         !port.listeners.empty();
}

}  // namespace

bool skip_underrun_frames(int index, int frames) {
  if (!valid(index)) return false;
  media_port& port = media_ports[index];
  jitter_stream* single = single_stream(port);
  // Nothing arrives during a batch step (srv_run_mutex): an empty stream stays empty.
  if (!single || !single->is_empty() || others_heard(port)) return false;
  for (int i = 0; i < frames; i++) {
    count_fill(port);
    port.underruns++;
  }
  return true;
}

str next_frame(int index, int codec) {
  if (!valid(index)) return str();
  media_port& port = media_ports[index];
  jitter_stream* single = single_stream(port);
  count_fill(port);
  bool others = others_heard(port);
  if (single && !others) {
    if (single->is_empty()) {
      port.underruns++;
      return port.tx_transcoder.encode(codec, silence());
    }
    if (single->head().codec == codec) {
      str payload = single->head().payload;
      single->pop();
      return payload;
    }
  }
  str frame = silence();
  for (jitter_stream& stream : port.streams) {
    if (stream.is_empty()) continue;
    str decoded = port.tx_transcoder.decode(stream.head().codec, stream.head().payload, false);
    stream.pop();
    mix_audio(frame, decoded);
  }
  if (port.player.is_open()) {
    if (!port.playout_started &&
        (call_ports[index].state_code < 200 || port.tx_packets > 50))
      port.playout_started = true;
    if (port.playout_started) play_into(port, index, frame);
  } else if (port.play_failed) {
    end_of_play_list(port, index);
    port.play_failed = false;
  }
  if (port.moh.is_active()) mix_moh(index, frame, port.moh.read(160));
  if (!port.recordings.empty() || !port.listeners.empty()) record_and_feed(port, index, frame);
  return port.tx_transcoder.encode(codec, frame);
}

void feed_listeners(int index, str const& frame) {
  if (!valid(index)) return;
  for (int listener : media_ports[index].listeners)
    append_rtp_payload(listener, index + listener_source_offset, codec_linear,
                       listener_unit(frame));
}

void mix_audio(str& target, str const& source) {
  int count = (target.length() < source.length() ? target.length() : source.length()) / 2;
  if (count == 0) return;
  char* t = target.writable_data();
  char const* s = source.data();
  for (int i = 0; i < count; i++) {
    int16_t a, b;
    std::memcpy(&a, t + 2 * i, 2);
    std::memcpy(&b, s + 2 * i, 2);
    int sum = a + b;
    if (sum > 32767) sum = 32767;
    if (sum < -32767) sum = -32767;
    int16_t out = static_cast<int16_t>(sum);
    std::memcpy(t + 2 * i, &out, 2);
  }
}

void copy_audio(str& target, str const& source) {
  int count = target.length() < source.length() ? target.length() : source.length();
  if (count == 0) return;
  std::memcpy(target.writable_data(), source.data(), static_cast<size_t>(count));
}
