// Fuzz target for regular expressions: the first line is a rewrite rule (also tried as a bare
// pattern), the rest the text it is applied to.
#include <cstdint>
#include <cstring>

#include "core/regex.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  str input(data, int(size));
  int line_end = input.find_char('\n');
  str rule = line_end < 0 ? input : input.left(line_end);
  str text = line_end < 0 ? str() : input.substr_from(line_end + 1);
  regex_variables variables;
  variables['x'] = str("9");
  (void)regex_replace_vars(text, rule, variables);
  (void)regex_find(text, rule, false);
  (void)regex_find(text, rule, true);
  (void)enum_domain(text, rule);
  return 0;
}
