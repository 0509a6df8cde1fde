// Event delivery: every event body the control half makes for a phone or another subscriber
// (message-summary, presence, dialog-info, x-tapi, check-sync) leaves here. The producer names
// the package and content type; the way out follows the scheme of the binding's contact:
//
//   "http", "https"   the body is POSTed to the contact, with a Content-Type header only when a
//                     type is given; the response is not looked at. Only hosts that the domain
//                     of the binding lists in its `event_post_hosts` column (blank-separated
//                     "host" or "host:port" words, none by default) receive such posts, so a
//                     phone cannot make the exchange post to addresses of its choice.
//   "soap", "soaps"   nothing is delivered.
//   anything else     SendNotify within the binding's dialog (the server half sends the NOTIFY).
//
// Nothing is reported back to the producer. Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"

// Delivers one event to one `registrations` row.
void deliver_event(int row, str const& event, str const& content_type, str const& body);
// To the given row (not 0), or to every live subscription of the account for the event; an
// account without subscribers gets "message-summary" and "check-sync" at its registered
// contacts instead.
void send_notify_to_subscribers(int account, int row, str const& event, str const& content_type,
                                str const& body);
// The status page's check-sync link: makes the phone of `registrations` row `row` fetch its
// configuration again (event "check-sync", no type, no body). False, with nothing sent, unless
// the row is a binding of `account`: a web user reaches only the phones of the account shown.
bool send_check_sync(int account, int row);
// Whether the domain lets event bodies be posted to `host_port` ("host:port").
bool event_post_allowed(int domain, str const& host_port);
