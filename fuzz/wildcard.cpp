// Fuzz target for dial patterns: the first line is the pattern, the rest the text. The matcher
// promises time proportional to text length times pattern length whatever the pattern, so a
// match of inputs within the fuzzer's size limit that takes longer than a generous bound is a
// fault (exponential backtracking on patterns such as *1*1*1*2).
#include <time.h>

#include <cstdint>
#include <cstdlib>

#include "core/wildcard.h"

namespace {
int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 8192) return 0;
  str input(data, int(size));
  int line_end = input.find_char('\n');
  str pattern = line_end < 0 ? input : input.left(line_end);
  str text = line_end < 0 ? str() : input.substr_from(line_end + 1);
  int64_t const start = now_ns();
  bool const matched = wildcard_match(text, pattern);
  int64_t const elapsed = now_ns() - start;
  // A cell of the text x pattern table costs well under a microsecond even under the
  // sanitizers on a busy machine; exponential retrying would exceed this by orders.
  if (elapsed > int64_t(text.length() + 1) * (pattern.length() + 1) * 1000 + 1000000000)
    std::abort();
  // A pattern without any special character matches exactly itself.
  bool plain = true;
  for (int i = 0; i < pattern.length(); i++)
    if (str("$%*?[\\").contains_char(pattern[i])) plain = false;
  if (plain && matched != (text == pattern)) std::abort();
  return 0;
}
