#include "apps/features/starcode_call.h"

// The digit-collecting states keep the keys of an entry in ivr_var1: "*" empties the entry, "#"
// ends it, any other key is one more digit. An entry longer than any number or name a user dials
// stops growing, so a stuck key cannot fill the row.
void starcode_call::collect_digits(str const& key) {
  if (key == "#") return;
  if (key == "*") {
    ivr_var1 = str();
    return;
  }
  if (ivr_var1.length() < 64) ivr_var1 += key;
}
