#include "callport/call_port_events.h"

#include "bus/events.h"

void post_dialog_end(str const& key) { srv_send_dialog_end(key); }

void post_message(str const& from, str const& to, str const& type, str const& body,
                  str const& subject, str const& registration) {
  // Over the bus's bound for network-triggered events the report is dropped (and logged
  // there); the MESSAGE is still answered, as the sender cannot do better by retrying.
  (void)srv_send_message(from, to, type, body, subject, registration);
}

void post_admin_email(str const& type, str const& subject, str const& body) {
  srv_send_admin_email(type, subject, body);
}
