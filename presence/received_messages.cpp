/*
 * Sorts each received MESSAGE by its media type and carries it out. ctrl_on_message passes a
 * configuration address or a key message to its function pointer, if one is set, and relays other
 * text through send_instant_message, which turns the receiver's registrations into a set of
 * Call-IDs and issues one bus command for all of them.
 */
#include "presence/received_messages.h"

#include <map>
#include <set>

#include "bus/bus.h"
#include "bus/commands.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/setting_values.h"
#include "core/text.h"
#include "core/time_value.h"
#include "presence/registration_lookup.h"
#include "sip/syntax/sip_text.h"
#include "store/account_address.h"
#include "store/schema.h"
#include "store/table.h"

void (*configuration_loader)(str const& address) = nullptr;
void (*key_message_handler)(int registration_row, str const& from, str const& to,
                            str const& body) = nullptr;

namespace {

void log_web_line(str const& text) {
  if (log_enabled(log_web, 2)) log_message(log_web, 2, text);
}

// A configuration message: the first word of the body is the document's address. The global
// switch is the only permission checked here; the server half has already refused the message
// unless its transport authenticated it.
void apply_configuration_message(str const& body) {
  if (get_setting(setting::message_management) != "true") {
    log_web_line(str("Permission denied for configuration message"));
    return;
  }
  // Only the first word counts, so text after the address is ignored. An empty address is still
  // logged before the message is dropped.
  str address = body.trim(str::lws).word(0, str::lws);
  log_web_line(str("Received configuration message for PBX: ") + address);
  if (address.is_empty() || configuration_loader == nullptr) return;
  configuration_loader(address);
}

}  // namespace

int send_instant_message(int sender, int receiver, str const& body, str const& content_type,
                         str const& subject) {
  assert_locked(pbx_mutex, "send_instant_message");
  std::set<int> bindings = find_registrations(receiver, str());
  // A set, because several rows can share one Call-ID and each should be named once: three rows
  // with the Call-IDs A, A and B give two ids, while the result is still 3.
  std::set<str> ids;
  for (int row : bindings) {
    str call_id = registrations.get(row, "callid");
    if (!call_id.is_empty()) ids.insert(call_id);
  }
  // Nothing can be addressed without a Call-ID, so no command is sent, yet rows that lack one
  // still count in the result.
  if (ids.empty()) return int(bindings.size());
  std::map<str, str> headers;
  if (!subject.is_empty()) headers[str("Subject")] = subject;
  // One Call-ID for every copy, so that the phones and a trace show one message.
  ctrl_send_sip_message(ids, str("MESSAGE"), user_name_addr(sender, str()),
                        user_name_addr(receiver, str()), random_text(8) + "@pbx", content_type,
                        body, headers);
  return int(bindings.size());
}

void ctrl_on_message(str const& body) {
  bus_fields f(body);
  str type = f.text("Type");
  // Both special types are tested first and return in every case, so a configuration or key
  // message that cannot be carried out is never relayed to a phone as text.
  if (content_type_is(type, "x-pbx-config")) {
    apply_configuration_message(f.text("Body"));
    return;
  }
  if (content_type_is(type, "application/x-buttons")) {
    // The message's Id is matched against the Call-ID of a registration; without such a row the
    // key message is ignored.
    int row = registrations.find(str("callid"), f.text("Id"));
    if (row != 0 && key_message_handler != nullptr)
      key_message_handler(row, f.text("From"), f.text("To"), f.text("Body"));
    return;
  }
  str text = f.text("Body");
  if (text.length() > max_relayed_message) {
    log_web_line(str_format("Message: not relaying a body of %d bytes (at most %d)",
                            int(text.length()), max_relayed_message));
    return;
  }
  int sender = 0, sender_domain = 0, receiver = 0, receiver_domain = 0;
  // A sender or receiver that cannot be found ends the relay without a log line here.
  if (!find_user_by_name_addr(f.text("From"), sender, sender_domain)) return;
  if (!find_user_by_name_addr(f.text("To"), receiver, receiver_domain)) return;
  (void)send_instant_message(sender, receiver, text, type, f.text("Subject"));
}
