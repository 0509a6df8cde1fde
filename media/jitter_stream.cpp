#include "media/jitter_stream.h"

void jitter_stream::reset() {
  source = -1;
  audio_mode = 1;
  read = write = 0;
  for (jitter_unit& unit : units) unit.payload.clear();
  for (int i = 0; i < fill_levels; i++) fill_window[i] = fill_total[i] = 0;
}

bool jitter_stream::insert(int32_t codec, uint32_t timestamp, str const& payload) {
  int count = queued();
  if (count >= max_queued) return false;
  int position = write;
  for (int left = count; left > 0; left--) {
    int before = (position - 1) & 15;
    if (static_cast<int32_t>(units[before].timestamp - timestamp) < 0) break;
    units[position] = units[before];
    position = before;
  }
  units[position].payload = payload;
  units[position].codec = codec;
  units[position].timestamp = timestamp;
  write = (write + 1) & 15;
  return true;
}

bool jitter_stream::append(int32_t codec, str const& payload) {
  if (queued() >= max_queued) return false;
  jitter_unit& unit = units[write];
  unit.timestamp = units[(write - 1) & 15].timestamp + 80;
  unit.codec = codec;
  unit.payload = payload;
  write = (write + 1) & 15;
  return true;
}

void jitter_stream::trim(int keep) {
  if (keep < 0) keep = 0;
  if (queued() > keep) read = (write - keep) & 15;
}
