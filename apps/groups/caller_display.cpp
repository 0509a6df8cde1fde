/*
 * Parses the caller's name-addr, replaces its display name as the mode asks and writes it out
 * again; a caller that stays unchanged skips that round trip.
 */
#include "apps/groups/caller_display.h"

#include "core/str_format.h"
#include "sip/syntax/name_addr.h"
#include "store/schema.h"

str caller_display_text(int call_row, str const& from, str const& display, str const& mode) {
  name_addr caller(from);
  if (mode == "display") {
    caller.set_display_name(str_format("%s (%s)", display, caller.uri().user()));
  } else if (mode == "name") {
    caller.set_display_name(display);
  } else if (mode == "cmc1") {
    str code = calls.get(call_row, str("cmc"));
    // Without a code the given text goes back untouched.
    if (code.is_empty()) return from;
    caller.set_display_name(str_format("%s (%s)", caller.display_name(), code));
  } else {
    return from;
  }
  return caller.to_angle_text();
}
