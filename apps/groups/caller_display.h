// How a group shows its caller on the phones it rings (hunt groups and agent groups).
//
// Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"

// The From text for a ringing member's phone, by the group's `from_header` mode:
//   "display"  the caller with its display name replaced by "<display> (<caller's user part>)";
//   "name"     the caller with its display name replaced by `display`;
//   "cmc1"     with a client matter code on the call row: "<caller's display> (<code>)";
//   otherwise  the caller's text unchanged.
// A changed text is written in angle form.
str caller_display_text(int call_row, str const& from, str const& display, str const& mode);
