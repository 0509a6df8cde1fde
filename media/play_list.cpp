#include "media/play_list.h"

#include "callport/call_port_media_hooks.h"
#include "media/listener.h"
#include "media/media_port.h"
#include "media/media_takeover.h"
#include "media/music_on_hold.h"
#include "media/passthrough.h"
#include "media/recording.h"

namespace {

bool valid(int index) { return index >= 0 && index < media_port_count; }

void set_play_loop(int index, bool on) {
  if (valid(index)) media_ports[index].play_loop = on;
}

void set_play_alert(int index, bool on) {
  if (valid(index)) media_ports[index].play_alert = on;
}

}  // namespace

void set_play_files(int index, str const& list) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  if (list == port.play_list) return;
  port.player.close();
  port.play_queue.clear();
  port.play_heard = false;
  // The file names, separated by runs of blanks, in one pass over the list.
  char const* const d = list.peek();
  int32_t const n = list.length();
  for (int32_t p = 0; p < n;) {
    while (p < n && d[p] == ' ') p++;
    int32_t const start = p;
    while (p < n && d[p] != ' ') p++;
    if (p > start) port.play_queue.push_back(list.view(start, p));
  }
  if (!port.play_queue.empty()) {
    port.player.open(port.play_queue.front(), false);
    port.play_queue.pop_front();
    // The playout reports the end of the list at once when its first file did not open.
    port.play_failed = !port.player.is_open();
  }
  port.play_list = list;
  update_passthrough(index);
}

void set_play_speed(int index, int32_t speed) {
  if (valid(index)) media_ports[index].player.set_speed(speed);
}

void playback_register() {
  call_port_media.set_play_files = set_play_files;
  call_port_media.set_play_loop = set_play_loop;
  call_port_media.set_play_alert = set_play_alert;
  call_port_media.set_play_speed = set_play_speed;
  recording_register();
  listener_register();
  music_on_hold_register();
  call_port_media.copy_media_state = copy_media_state;
}
