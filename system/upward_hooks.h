// Every upward hook of the tree in one list: the function pointers through which a lower
// library calls a higher one, filled in at start-up by the subsystem that serves them (plain
// hooks such as `travel_forward_hook`, and the members of hook tables such as
// `call_port_media.setup`). Hooks a subsystem that does not exist yet would fill stay null, and
// their callers take their documented fallback; start-up logs each one still unset, so a missing
// registration shows in the log instead of as a silently skipped call. Test seams (clocks,
// sleeps, the exit and reboot calls) are not hooks and are not listed.
//
// Adding an upward hook means adding it to the table in upward_hooks.cpp, and, once its
// subsystem registers it, to the list of hooks that must be set in the daemon's start-up test.
#pragma once

#include <vector>

struct upward_hook {
  char const* name;  // the variable, or "table.member"
  bool (*is_set)();
};

// Every hook, in the table's order.
std::vector<upward_hook> all_upward_hooks();
// The names of the hooks that are null now. Call with the start-up registrations done (or from
// a test); reads the pointers without a lock, as their callers do.
std::vector<char const*> unset_upward_hooks();
// Logs "Start-up: upward hook <name> is not set" (category general, level 4) for each of them,
// or "Start-up: every upward hook is set" when there is none.
// Called once at start-up (start_threads) after every subsystem registered its hooks.
void log_unset_upward_hooks();
