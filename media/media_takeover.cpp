/*
 * Copies the source port's media state field by field without writing to its media entry, then
 * cuts the target's outgoing links. The conference and timeouts go through hooks, each skipped
 * when null.
 */
#include "media/media_takeover.h"

#include "callport/call_port_media_hooks.h"
#include "callport/call_port_table.h"
#include "media/media_port.h"
#include "media/passthrough.h"

void (*media_copy_dialog_timeouts)(int to, int from) = nullptr;

namespace {

bool valid(int index) { return index >= 0 && index < media_port_count; }

}  // namespace

void copy_media_state(int to, int from) {
  // With equal indexes there would be nothing to take over, yet the port's own links would still
  // be cut.
  if (!valid(to) || !valid(from) || to == from) return;
  media_port& target = media_ports[to];
  media_port const& source = media_ports[from];
  target.play_list = source.play_list;
  target.play_queue = source.play_queue;
  target.player = source.player;
  target.play_loop = source.play_loop;
  target.play_alert = source.play_alert;
  target.play_failed = source.play_failed;
  target.play_heard = source.play_heard;
  target.analyse_dtmf = source.analyse_dtmf;
  // The flag exists in both halves of a port, so both are set.
  call_ports[to].analyse_dtmf = call_ports[from].analyse_dtmf;
  target.moh = source.moh;
  target.moh_volume = source.moh_volume;
  target.moh_delta = source.moh_delta;
  target.moh_destination = source.moh_destination;
  target.moh_file = source.moh_file;
  // The replaced entries finish their own shares as they go.
  target.recordings = source.recordings;
  // A copy, because the second loop still needs the members after the set is emptied: with {3, 7},
  // both ports lose their stream before update_passthrough runs for either.
  std::set<int> heard_by = target.connected;
  for (int c : heard_by)
    if (valid(c)) detach_stream(media_ports[c], to);
  // One direction only: a peer's own `connected` set can still name `to`.
  target.connected.clear();
  update_connected_port(to);
  for (int c : heard_by)
    if (valid(c)) update_passthrough(c);
  if (call_port_media.set_conference) call_port_media.set_conference(to, source.conference);
  if (media_copy_dialog_timeouts) {
    // Replaced, not merged: a timer of the old IVR leg of `to` must not fire on the new one.
    if (call_port_media.clear_dialog_timeouts) call_port_media.clear_dialog_timeouts(to);
    media_copy_dialog_timeouts(to, from);
  }
  update_passthrough(to);
}
