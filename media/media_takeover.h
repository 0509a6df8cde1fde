// The take-over of one call port's media state by another (MoveIVR): when an IVR leg moves to
// a new port, the new port goes on playing, recording, holding music and timing exactly where
// the old one was.
//
// Runs with srv_run_mutex held (the bus command on the SIP timer thread).
#pragma once

// Port `to` takes port `from`'s play list and player (shared: both now read the same open file
// at the same position), its play and DTMF flags, its music on hold and gain, copies of its
// recordings (sharing the writers, so both feed the same files until one stops), its conference
// and its dialog timeouts; `to`'s own connected ports stop hearing it. Both 0..511 and
// different, else nothing.
void copy_media_state(int to, int from);

// Copies the named dialog timeouts of `from` onto `to`, armed for the same due times and firing
// for `to`. Registered by the media timeouts at start-up; null: the timeouts are not copied.
extern void (*media_copy_dialog_timeouts)(int to, int from);
