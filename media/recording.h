// Recordings of a call port: any number of WAV files, each under a recording ID ("tape" for the
// recording that call control starts by policy, "record" for the one a user switches on and off
// during the call). Each gets both directions of the call mixed, 10 ms at a time, from the
// playout (playout.h) and, for a held trunk call, from the send batch (rtp_send.h); the audio
// file thread writes them (audio_player.h: audio_recorder).
//
// All functions take a port index 0..511 (others do nothing) and run with srv_run_mutex held
// (the bus commands on the SIP timer thread).
#pragma once

#include <cstdint>

#include "core/str.h"

// Starts the recording `id` into `file` (GSM WAV49 when `compress`, else 16-bit PCM), at most
// `seconds` long. A recording already running under the ID is finished first (its file is
// completed and reported written) and the new one starts from an empty file. An empty `file`
// stops and removes the recording of the ID; an unknown ID changes nothing. Decides
// pass-through again.
void set_recording(int index, str const& id, str const& file, bool compress, int32_t seconds);
// Moves the running recording `id` to a new file name: the audio file thread renames what was
// written so far and later writes go to the new name. An unknown ID changes nothing.
void rename_recording(int index, str const& id, str const& file);
// Finishes every recording of the port.
void clear_recordings(int index);
// Fills the recording hooks of callport/call_port_media_hooks.h.
void recording_register();
