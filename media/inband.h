// The in-band detectors of a call port on its receive path, and the relay of a received digit
// to the connected ports.
//
// Each port keeps a DTMF detector (keys and the fax calling tone) and a hangup-tone detector in
// its media state; the receive path feeds them the audio it decoded from each accepted packet
// through the media_inband_* hooks of media/rtp_receive.h, which `inband_register` fills. The
// detectors work on 20 ms (DTMF) and 80 ms (hangup tone) blocks that they fill across packets,
// so the packet interval and codec framing do not matter.
//
// Everything runs with srv_run_mutex held: the receive path on the media thread, the relay also
// from the SIP INFO handler.
#pragma once

#include "core/str.h"

// Fills the detector hooks of the receive path and the digit relay of the dialog side. Called
// by media_register at start-up.
void inband_register();

// Both detectors back to their start, the hangup detector with the thresholds of settings
// `tone_thres` and `tone_repeat`. Called when a port is set up for a dialog.
void reset_inband_detectors(int index);

// Feeds decoded audio to the port's DTMF detector; the characters it newly detected ("0".."9",
// "*", "#", "A".."D", "F" for the fax tone, " " after a key, "?" for unclear stretches).
[[nodiscard]] str inband_detect(int index, str const& audio);
// The key sounding in the last three 20 ms blocks, '?' when none.
[[nodiscard]] char inband_digit(int index);
// Feeds decoded audio to the port's hangup-tone detector; true once it heard a busy or steady
// tone (it then stays true until the port is set up again).
[[nodiscard]] bool inband_tone_detect(int index, str const& audio);

// Whether anything takes what the port's DTMF detector would find: the control half (AnalyseDTMF
// or FaxDetection), a connected port that takes keys as INFO, or one that wants them as RFC 4733
// events. Without a taker the receive path neither decodes for the detector nor runs it (most
// relayed calls), and the detector is restarted so that it never judges a key by blocks heard
// long before.
[[nodiscard]] bool inband_heard(int index);

// Sends a key (0..15, 16 for flash) as SIP INFO (application/dtmf-relay) to each connected port
// whose dialog announced telephone-event in Allow-Events, when this port's remote does not take
// RFC 4733 events. Other codes (the detector's " " and "?") are not keys and are not relayed.
void relay_dtmf(int index, int code);
