// The agent group tells the outside world who waits: an application server named by the
// group's `soap_welcome` receives the queue as an ACDWelcome SOAP request (and may answer with
// ACDRoute elements that send a queued caller elsewhere), and the accounts named by `im`
// receive the queue as an instant message (template "im_queue_status.txt"). Both go out only
// when the list of waiting callers changed; the list sent last is the group's `last_state`.
//
// Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"

// Publishes the group's queue when its waiting callers changed since the last update.
void acd_publish_queue_status(int group);

// The completion of an ACDWelcome request; `key` names the group that posted it.
void acd_route_http_response(str const& key, str const& host_port, str const& path, int status,
                             str const& body, str const& content_type);
// Applies one ACDRoute (the element's content: CallID or Call-ID, Destination). Only a caller
// of type "acd" still queued ("init", "waiting", "next", "ringing") moves, and with `group` not
// 0 only a caller of that group; anything else is logged and left alone.
void handle_acd_route(str const& content, int group);

// Fills the publishing entry of call_apps and the bus handler of ACDRoute (start-up).
void acd_publish_register();
