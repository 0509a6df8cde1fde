// Long-poll waiters: web requests that park their connection thread until the calls or key
// states they watch change, or an instant message arrives, without holding pbx_mutex.
//
// Three registries, each a list of waiting threads with its own mutex (a leaf lock):
//   call states     - every change of any call; versioned;
//   account states  - changes of the calls or keys of the watched accounts; versioned;
//   instant messages - a message to one account; every waiter of that account receives it.
// A version is the decimal text of a counter ("0" at start, then "1", "2" ...). A client sends
// back the version of its last answer; when that is already outdated the request returns after
// the short extra delay alone, so no change between two requests is missed. The version
// comparison and the registration happen under the registry mutex that every wake holds while it
// posts and advances the version, so no wake is lost.
//
// Every wait ends with an extra delay of long_poll_delay_ms plus a random part below
// long_poll_delay_spread_ms (1000 and 500: 1.0 to 1.5 s), which gathers a burst of changes into
// one answer.
//
// Lock order: pbx_mutex before a registry mutex. Wakes run with pbx_mutex held and take the
// registry mutex inside; waiters release pbx_mutex before they take the registry mutex and take
// pbx_mutex again only after releasing it.
#pragma once

#include "core/lock.h"
#include "core/str.h"
#include "store/table.h"

// The wait of the long-poll answers (120,000 ms); tests shorten it. Written before the web port
// accepts anything (or by a test between requests); read with pbx_mutex held.
extern int long_poll_timeout_ms;
// The fixed and the random part of the extra delay (1000 and 500 ms); tests shorten them.
// Written like long_poll_timeout_ms.
extern int long_poll_delay_ms;
extern int long_poll_delay_spread_ms;

// Waits, with pbx_mutex held on entry and on return (released in between), until the call
// states change or `timeout_ms` pass; at once (after the delay) when `client_version` is not the
// current version. Returns the call-state version after the wait.
str wait_for_call_state_change(int timeout_ms, str const& client_version) REQUIRES(pbx_mutex);
// The same for the accounts named by `names` (blank-separated aliases of domain `domain`).
str wait_for_state_change(int timeout_ms, int domain, str const& names,
                          str const& client_version) REQUIRES(pbx_mutex);
// Waits until a message for the account arrives or `timeout_ms` pass; the message, or empty.
// A second message that arrives before the waiter reads its result replaces the first.
str wait_for_im(int timeout_ms, int account) REQUIRES(pbx_mutex);

// Called with pbx_mutex held by whoever changed the state. Each posts the matching waiters and
// advances its version (also when nobody waits).
void wake_call_state_waiters() REQUIRES(pbx_mutex);
void wake_account_state_waiters(int account) REQUIRES(pbx_mutex);
// Delivers the message to every waiter of the account; lost when nobody waits.
void wake_im_waiters(int account, str const& message) REQUIRES(pbx_mutex);

// The wakes after the calls of an account changed: wake_account_state_waiters (the account),
// then wake_call_state_waiters. register_web_server makes it call control's account-state
// notifier when nothing else fills that hook; a presence fan-out that takes the hook over ends
// with the same two calls.
void wake_account_and_call_waiters(int account) REQUIRES(pbx_mutex);

// The current versions, and the number of requests waiting in the three registries (any
// thread; each takes its registry mutex).
str call_state_version_now();
str account_state_version_now();
int long_poll_waiting();
