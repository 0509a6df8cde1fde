// Incoming calls: the answer to GetDialogState. Identifies the caller (an account, or the trunk
// the call came in on), rewrites trunk numbers into global form, finds the called account of a
// trunk call, admits the call against the trunk's CO lines and the call limits, creates the call
// row, tells the server half the leg's codecs, and then honours Replaces or hands the call to
// routing. Every refusal before the row exists is a SetDialogState with only a code and reason,
// and leaves nothing behind: no row, no CO line, no usage sample.
//
// Control half only, on the control timer thread inside the bus drain, with pbx_mutex held.
#pragma once

#include "core/str.h"

// The fields of one GetDialogState.
struct dialog_state_request {
  str call_id;    // the leg's key (Call-ID "#" own tag); becomes the row's `id`
  str uri;        // Request-URI
  str from, to;   // From and To header values
  str trunk;      // trunk row id as decimal text, "lo" for the loopback trunk, empty for none
  str replaces;   // Replaces header value
  str codec;      // not used here
  str identity;   // P-Preferred-Identity header value
  str id;         // key of the registration the INVITE came from
  str transport;  // transport, address and port of the sender joined by ":"
  bool privacy = false;
};

// The setting that lets an extension with neither a password nor a trusted address be named as
// the caller by anyone ("allow_open_extensions", default "false"). Without it such a caller is
// refused with 403, since nothing proves the INVITE came from that extension's phone.

// ---- Services of the later parts of call control, registered at start-up ----------------------

// Routing by destination: the admitted call `row` of caller `account` (0 for a trunk call) to
// the destination URI text, with the stored To text. A test seam, not an upward hook: null means
// route_call, which the daemon uses; tests replace it.
extern void (*call_router)(int account, int row, str const& uri, str const& to);
// Take-over of the call that a Replaces header named: `old` is the matched row (same Call-ID,
// the exchange's tag equal to the to-tag, a from-tag given, same domain). Returns false when
// nothing could be taken over. Null: every Replaces is refused with 404 "Not Available".
extern bool (*replaced_call_handler)(int row, int old);

void handle_incoming_call(dialog_state_request const& request);
// The call row (the primary row of the leg) whose own INVITE came back as `request` on the
// loopback trunk; 0 for any other request or when that leg is gone.
int looped_call_origin(dialog_state_request const& request);

// May `additional` more calls start in the domain? Up to setting max_calls calls in the system
// and the domain's `max_calls` in the domain (both exactly: a maximum of 10 admits 10).
bool check_call_limits(int domain, int additional);
// May the account's extension take one more call leg (`exclusive`: only when it has none)?
bool extension_has_free_line(int account, bool exclusive);
// Gives the server half the trunk's own registration credentials for the leg; nothing for an
// empty or loopback trunk text.
void send_registration_credentials(str const& call_id, str const& trunk);

// The call row that a Replaces header value names (RFC 3891): the row whose key is the Call-ID,
// "#" and the to-tag, when a from-tag is given too and the row is in `domain`; 0 otherwise.
int find_replaced_call(str const& replaces, int domain);
