// Play lists: the prompts a call port plays to its remote, one file after the other, instead of
// or mixed with the connected audio. The playout (playout.h) plays them every 10 ms, opens the
// next file when one ends, starts over with PlayLoop and reports DialogEOF with PlayAlert.
//
// A list is a text of file names separated by blanks; "space<N>" is N tenths of a second of
// silence (a pause between prompts). All functions take a port index 0..511 (others do
// nothing) and run with srv_run_mutex held (the bus commands on the SIP timer thread).
#pragma once

#include <cstdint>

#include "core/str.h"

// Replaces the play list. The same text again leaves the running file where it is; any other
// text (even one that starts with the same file) starts from its first file; an empty or blank
// text stops the list without a DialogEOF. Decides pass-through again.
void set_play_files(int index, str const& list);
// The playback speed of the list: 1 normal, 0 paused, above 1 skips ahead, below 0 goes back
// (and pauses at the start of the file). It stays for the following files of the port.
void set_play_speed(int index, int32_t speed);
// Fills the play, record, listener and music hooks of callport/call_port_media_hooks.h
// (media_register calls it once).
void playback_register();
