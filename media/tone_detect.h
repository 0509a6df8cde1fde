// In-band tone detection on decoded audio (16-bit linear, 8000 Hz), by the Goertzel algorithm in
// fixed point:
//   tone_detector  finds a hangup tone: a steady tone of about 3 s, or a busy-tone cadence;
//   dtmf_detector  finds telephone keys (ITU-T Q.23) and the fax calling tone (1100 Hz, "F").
// Both run on the media thread under the run mutex; neither locks. The gains (in 1/256) come from
// the settings at the first use and stay for the life of the process.
#pragma once

#include <cstdint>
#include <string>

#include "core/str.h"

// The Goertzel power of one frequency (coefficient 2 cos(2 pi f / 8000) x 32768) over `n`
// scaled samples, in fixed point (state and products in 64 bits, so loud tones do not wrap; the
// power is clamped to 32 bits).
[[nodiscard]] int32_t goertzel_power(int32_t const* block, int32_t n, int32_t coefficient);

class tone_detector {
public:
  tone_detector() { reset(); }
  // Analyses audio (host byte order; an odd last byte is ignored); may set the hangup flag.
  void detect(str const& audio);
  void detect(int16_t const* samples, int32_t count);
  [[nodiscard]] bool hangup_detected() const { return hangup_tone; }
  void reset();
  void set_parameters(int32_t silence, int32_t repeat) {
    silence_threshold = silence;
    repeat_limit = repeat;
  }
  // The class of an 80 ms block: "s" silence, "0".."4" one of 350/400/425/440/450 Hz, "d"
  // 480 + 620 Hz, "n" nothing of interest. Exposed for tests.
  [[nodiscard]] char classify();
  static constexpr int32_t block_size = 640;
  int32_t block[block_size];
  int32_t fill;
  int32_t powers[7];
  char last_class;
  int32_t run;
  int32_t cadence;
  bool hangup_tone;
  int32_t repeat_limit;
  int32_t silence_threshold;

private:
  void decide(char c);
};

class dtmf_detector {
public:
  dtmf_detector() { reset(); }
  // Analyses audio; appends each key seen in two 20 ms blocks in a row to the detected text
  // (with " " after it, "?" for unclear stretches, "F" for the fax tone).
  void detect(str const& audio);
  void detect(int16_t const* samples, int32_t count);
  // The detected text, emptied.
  [[nodiscard]] str take_digits();
  // The class of the last three blocks when all three agree, else '?'.
  [[nodiscard]] char current_digit() const {
    return classes[0] == classes[1] && classes[1] == classes[2] ? classes[0] : '?';
  }
  void reset();
  // The class of a 20 ms block. Exposed for tests.
  [[nodiscard]] char classify();
  static constexpr int32_t block_size = 160;
  int32_t block[block_size];
  int32_t fill;
  int32_t powers[9];
  std::string detected;
  char classes[3];
};
