// Dial patterns: the small wildcard language of number lists (agent-group logins, paging,
// service-flag and recording permissions, presence lists, feature codes).
//
//   $      one dial character (0-9, '#', '*', '+', '-')
//   %      a run of zero or more dial characters
//   *      a run of zero or more characters of any kind
//   ?      one character of any kind
//   [set]  one character of the set; members are single characters or ranges x-y (no negation:
//          '^' and '\' are ordinary members). An empty set, and a range that does not
//          ascend (9-0, and 5-5 with equal ends), fail the whole element: it never matches.
//   \c     exactly c
//   other  exactly that character (bytes, case-sensitive)
//
// The match is anchored at both ends: the whole text must be used up by the whole pattern. The
// matcher runs in time proportional to text length times pattern length whatever the pattern,
// so a list entry such as *1*1*1*1*2 cannot stall the thread that checks it.
#pragma once

#include "core/str.h"

bool is_dial_char(unsigned char c);

// True when the whole text matches the whole pattern. Thread-safe; no allocation for patterns
// of up to 64 elements.
[[nodiscard]] bool wildcard_match(str const& text, str const& pattern);
[[nodiscard]] bool wildcard_match(char const* text, int text_length, char const* pattern,
                                  int pattern_length);
