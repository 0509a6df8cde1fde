// The timers of a call port in use, all on the SIP timer thread (sip_thread_queue):
// - named dialog timers that the control half sets (SetDialogTimeout) and that come back as
//   DialogTimoutReport;
// - the RTP timeout: ends a call when no media arrived for its number of seconds, when a busy
//   tone was heard, or a while after the port disconnected itself; a real media failure is
//   logged and mailed to the administrator (AdminEmail);
// - the maximum call duration (setting max_call_duration).
// Also the relay of advice of charge to the connected ports.
// A BYE that these timers cause carries a Reason header Preemption;cause=3;text="...".
//
// Every function runs with srv_run_mutex held.
#pragma once

#include "core/str.h"
#include "core/time_value.h"

// The longest a port lives after it disconnected itself (BYE, CANCEL or failure answer sent),
// however much media its peer keeps sending: a peer that ignores our BYE cannot keep the port
// for ever. RFC 3261 17.1.2.2: a non-INVITE transaction is over after 64 * T1 = 32 s.
constexpr int disconnected_port_limit_s = 32;

// Reason header values of the BYE.
extern str const c_reason_busy_tone;       // Preemption;cause=3;text="Busy Tone"
extern str const c_reason_no_media;        // Preemption;cause=3;text="No Media"
extern str const c_reason_media_timeout;   // Preemption;cause=3;text="Media Timeout"
extern str const c_reason_max_duration;    // Preemption;cause=3;text="Maximum Call Duration"

// Arms the RTP timeout of port `index` for `seconds`; nothing once a busy tone was heard.
void set_rtp_timeout(int index, int seconds);
// The RTP timeout's callback: re-arms while media keeps arriving, else ends the call.
void rtp_hangup(int index);
// The same expiry seen at steady time `now` (tests give their own clock).
void rtp_hangup_at(int index, rtimestamp now);
// A busy tone was heard on the port: the call ends about 10 ms later with the busy-tone reason.
void busy_tone_hangup(int index);
// Arms the maximum-duration timer; its log line is `text`, " on " and the key.
void set_max_duration(int index, int seconds, str const& text);
// The maximum-duration timer's callback: ends the call.
void abs_hangup(int index);

// Named dialog timers: (re)arms the timer `name` for `ms` milliseconds with `argument` as its
// report's Arg2; drops one; drops all of a port.
void set_dialog_timeout(int index, int ms, str const& name, str const& argument);
void cancel_dialog_timeout(int index, str const& name);
void clear_dialog_timeouts(int index);
// Arms on `to` a copy of every dialog timer of `from`, due at the same time (a take-over).
void copy_dialog_timeouts(int to, int from);
// A dialog timer's callback (index as decimal text, name, argument): DialogTimoutReport.
void on_dialog_timeout(str const& index_text, str const& name, str const& argument);

// An advice-of-charge value received by INFO goes on to every connected port, each in an INFO
// with its AOC header.
void send_aoc_to_peers(int index, str const& value);

// Set-up of a port: arms the RTP timeout (timeout_connected, at least 10 s) and, when
// max_call_duration is above 0, the maximum duration. Release: cancels every timer.
void media_timeouts_setup(int index);
void media_timeouts_release(int index);

// Fills the timer entries of callport/call_port_media_hooks.h (media_register calls it).
void media_timeouts_register();
