// Listeners: call ports that hear another port's call (a supervisor listening in, a recorder
// reached over SIP). The monitored port hands its two-way audio (what its remote hears mixed
// with what its remote says) every 10 ms to each listener, into the listener's stream of
// source monitored index + 1024 (jitter_stream.h: listener_source_offset); the listener mixes
// it into what it sends.
//
// All functions run with srv_run_mutex held: the bus commands on the SIP timer thread, the
// feed on the media thread, the release of a port on any server-half thread.
#pragma once

#include "core/str.h"

// Lets the port of `key` (Call-ID "#" tag) hear port `index`. Nothing when there is no such
// port, when it is the monitored port itself or already listens; a listener whose two streams
// are both taken is recorded but hears nothing.
void add_listener(int index, str const& key);
// Undoes add_listener; nothing when the key names no listener of the port.
void remove_listener(int index, str const& key);
// Ends every port that monitors port `index` ("Monitored call on %s ended"): the listener's
// dialog is ended, DialogHangup is reported for it and it is freed. Called when `index` is
// released, before its links are cut.
void end_monitoring_ports(int index);
// The listener-stream unit of a 160-byte frame of host-order linear audio: L16 is carried in
// network byte order (RFC 3551 4.5.11), as every L16 payload the playout decodes.
[[nodiscard]] str listener_unit(str const& frame);
// Fills the listener hooks of callport/call_port_media_hooks.h.
void listener_register();
