#include "media/recording.h"

#include "callport/call_port_media_hooks.h"
#include "media/media_port.h"
#include "media/passthrough.h"
#include "core/wav_file.h"

namespace {

bool valid(int index) { return index >= 0 && index < media_port_count; }

void hook_set_recording(int index, str const& id, str const& file, bool compress, int seconds) {
  set_recording(index, id, file, compress, seconds);
}

}  // namespace

void set_recording(int index, str const& id, str const& file, bool compress, int32_t seconds) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  if (file.is_empty()) {
    auto found = port.recordings.find(id);
    if (found == port.recordings.end()) return;
    found->second.recorder.stop();
    port.recordings.erase(found);
    update_passthrough(index);
    return;
  }
  recording_entry& entry = port.recordings[id];
  entry.compress = compress;
  entry.duration = seconds > 0 ? uint32_t(seconds) : 0;
  entry.file = file;
  entry.recorder.start(file, compress ? uint32_t(wav_format_gsm) : uint32_t(wav_format_pcm),
                       int32_t(entry.duration));
  update_passthrough(index);
}

void rename_recording(int index, str const& id, str const& file) {
  if (!valid(index) || file.is_empty()) return;
  media_port& port = media_ports[index];
  auto found = port.recordings.find(id);
  if (found != port.recordings.end()) found->second.recorder.rename(file);
}

void clear_recordings(int index) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  if (port.recordings.empty()) return;
  for (auto& [id, entry] : port.recordings) entry.recorder.stop();
  port.recordings.clear();
  update_passthrough(index);
}

void recording_register() {
  call_port_media.set_recording = hook_set_recording;
  call_port_media.rename_recording = rename_recording;
  call_port_media.clear_recordings = clear_recordings;
}
