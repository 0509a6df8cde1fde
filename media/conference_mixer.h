// The conference mixer: one `confmix` per conference number mixes the audio of its member
// ports.
//
// The control half decides who talks in which conference and names the number in ConfDest;
// the mixer only adds. The receive path hands it every 10 ms of a member's decoded audio
// (`confmix::member_input`), and every 20 ms the mixer's timer on the media thread runs two
// 10 ms steps: each adds one frame of every member and of the announcement that plays, and
// gives every member the sum without its own frame, saturated to 16 bits, through the member
// port's stream of source 512 (`conference_source`). The member port's send batch encodes that
// like any other audio. An adaptive gate per member keeps a quiet member that hears loud audio
// (its echo of the conference, line noise) out of the sum.
//
// Frames are 80 samples of 16-bit linear audio at 8 kHz in host byte order (160 bytes).
//
// Everything here runs with srv_run_mutex held: the timer and the input on the media thread,
// membership and announcements on the SIP timer thread.
#pragma once

#include <cstdint>
#include <map>

#include "core/str.h"
#include "core/time_value.h"
#include "core/timer.h"
#include "media/audio_player.h"

// The largest sample of a frame read as signed 16-bit values; 0 when none is positive
// (negative excursions do not count).
[[nodiscard]] int32_t frame_peak(int16_t const* samples, int count);

struct confmix_member {
  static constexpr int slot_count = 8;
  // At most this many frames wait; a further one is dropped.
  static constexpr int max_waiting = 6;

  int32_t read = 0;  // queue of frame slots; equal indexes: empty
  int32_t write = 0;
  int16_t slots[slot_count][80] = {};
  // The slot of the frame contributed to the running step, -1 for none. Read indexes only
  // move on in the step, and at most six frames wait, so input never overwrites that slot
  // before the step has used it.
  int32_t current = -1;
  int32_t input_level = 0;   // smoothed peak of what the member sends
  int32_t output_level = 0;  // smoothed peak of what the member hears
  int32_t threshold = 1024;  // the gate's threshold, never below 1024

  [[nodiscard]] int waiting() const { return (write - read) & (slot_count - 1); }
  // The gate: updates the levels and says whether the frame enters the sum. A frame that is not
  // 160 bytes is accepted and changes nothing.
  [[nodiscard]] bool accept_input(str const& frame);
  [[nodiscard]] bool accept_samples(int16_t const* samples);
  // Follows the peak of what the member hears (80 samples).
  void track_output_level(int16_t const* samples);
};

class confmix {
public:
  int32_t number = 0;
  timeout timer;   // on rtp_thread_queue, runs confmix::next_sample(number)
  rtimestamp due;  // of the next run; 0 until the timer first started
  audio_player player;  // the announcement that plays; closed when none
  str files;            // blank-separated announcements still to come
  std::map<int, confmix_member> members;  // by call-port index, ascending

  // Enters port `index` (an existing entry stays as it is) and attaches the port's stream of
  // source 512; the first member starts the timer. A port whose two streams are both taken
  // hears nothing of the conference, but its input is still mixed for the others.
  void add_member(int index);
  // Takes the port out and resets its stream of source 512; the last member stops the timer.
  void remove_member(int index);
  void start_timer();
  void stop_timer() { timer.cancel(); }
  // Arms the next run 20 ms after the previous one; a late mixer runs at once and continues
  // its 20 ms steps from now, so runs never pile up.
  void schedule();
  void schedule_at(rtimestamp now);
  // One 10 ms step: sums the members' next frames and the announcement, and gives every member
  // the sum less its own frame, clamped to -32768..32767.
  void mix_step();
  // A whole 160-byte piece of the member's decoded audio; others are ignored. Frames the gate
  // rejects and frames beyond six waiting are dropped.
  void member_input(int index, str const& frame);
  // The end of a telephone event on the member's leg: its waiting frames and both levels are
  // dropped (the key tone was no speech); the threshold stays.
  void reset_member(int index);
  // Blank-separated announcement files: played at once when nothing plays, else queued.
  void add_play_file(str const& names);

  // The timer callback; nothing (and no new run) when conference `number` is gone.
  static void next_sample(int number);
};

// Every mixer by conference number; guarded by srv_run_mutex.
extern std::map<int, confmix> confmixs;
// Its size, for the statistics dump. srv_run_mutex.
[[nodiscard]] int confmix_count();
// The mixer of `number`, null when none.
[[nodiscard]] confmix* find_confmix(int number);

// Makes port `index` a member of conference `number` (0: of none). Nothing when the number is
// the port's current one; otherwise the port leaves its old mixer (erased with its timer,
// player and files when it was the last member), joins the new one (created when missing) and
// gets the RTP timeout of setting `timeout_conference` (at least 10 s), on leaving as on
// joining; the port then decides pass-through again. A free port only leaves.
void set_conference(int index, int number);
// The port's media is released: it leaves its conference without any other change.
void leave_conference(int index);
// PlayConferenceAnnoucement: false when conference `number` has no mixer (nothing happens).
[[nodiscard]] bool play_conference_announcement(int number, str const& names);

// Fills the conference hooks of the dialog side and of the receive path. Called by
// media_register at start-up.
void conference_mixer_register();
