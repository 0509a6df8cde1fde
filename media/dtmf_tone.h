// The dual tones of telephone keys (ITU-T Q.23) as 16-bit linear audio at 8 kHz, and the key
// codes of RFC 4733 events.
//
// The generator plays whole-cycle sine tables, so successive 10 ms pieces join without a click
// for as long as the caller keeps the phase pair. No lock; pure computation.
#pragma once

#include <cstdint>

#include "core/str.h"

// Positions in the low and high tone tables of the key being played.
struct dtmf_phase {
  int32_t low = 0;
  int32_t high = 0;
  void reset() { low = high = 0; }
};

// 80 samples (160 bytes, host byte order) of the dual tone of key code 0..11 (0-9, 10 "*",
// 11 "#"), advancing the pair; any other code gives 160 zero bytes and leaves the pair.
[[nodiscard]] str dtmf_generate(dtmf_phase& phase, int code);
// The RFC 4733 code of a key character: "0".."9" 0..9, "*" 10, "#" 11, "A".."D" 12..15; any
// other character is returned unchanged (and so above 15).
[[nodiscard]] int dtmf_code_of(char digit);
// The character reported for a code or character: 0..9 and "0".."9", 10 and "*", 11 and "#",
// 16 "R", 31 "S", "F" (fax tone). 0 for anything that is not reported (12..15, "A".."D", ...).
[[nodiscard]] char dtmf_report_char(int code);
