#include "media/listener.h"

#include "bus/events.h"
#include "callport/call_port_media_hooks.h"
#include "callport/call_port_responses.h"
#include "callport/call_port_table.h"
#include "core/log.h"
#include "core/str_format.h"
#include "media/media_port.h"
#include "media/passthrough.h"

namespace {

bool valid(int index) { return index >= 0 && index < media_port_count; }

}  // namespace

void add_listener(int index, str const& key) {
  if (!valid(index)) return;
  int listener = find_call_port_by_key(key);
  // A port that heard itself would feed its own output back into it, louder every 10 ms.
  if (!valid(listener) || listener == index) return;
  media_port& port = media_ports[index];
  if (port.listeners.count(listener)) return;
  attach_stream(media_ports[listener], index + listener_source_offset);
  port.listeners.insert(listener);
  update_passthrough(index);
  update_passthrough(listener);
}

void remove_listener(int index, str const& key) {
  if (!valid(index)) return;
  int listener = find_call_port_by_key(key);
  if (!valid(listener)) return;
  media_port& port = media_ports[index];
  if (!port.listeners.count(listener)) return;
  detach_stream(media_ports[listener], index + listener_source_offset);
  port.listeners.erase(listener);
  update_passthrough(index);
  update_passthrough(listener);
}

void end_monitoring_ports(int index) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  while (!port.listeners.empty()) {
    int listener = *port.listeners.begin();
    str key = call_ports[listener].key;
    if (log_enabled(log_media, 5))
      log_message(log_media, 5, str_format("Monitored call on %s ended", key));
    remove_listener(index, key);
    // A listener whose key no longer finds it must still leave the set, or this never ends.
    port.listeners.erase(listener);
    if (call_ports[listener].is_free()) continue;
    disconnect(call_ports[listener]);
    srv_send_dialog_hangup(key, str());
    free_call_port(listener);
  }
}

str listener_unit(str const& frame) {
  str unit(frame.data(), frame.length());
  char* bytes = unit.writable_data();
  for (int i = 0; i + 1 < unit.length(); i += 2) {
    char first = bytes[i];
    bytes[i] = bytes[i + 1];
    bytes[i + 1] = first;
  }
  return unit;
}

void listener_register() {
  call_port_media.add_listener = add_listener;
  call_port_media.remove_listener = remove_listener;
}
