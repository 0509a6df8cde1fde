#include "presence/received_messages.h"

#include <map>
#include <set>

#include "bus/bus.h"
#include "bus/commands.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/text.h"
#include "core/time_value.h"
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
  str address = body.trim(str::lws).word(0, str::lws);
  log_web_line(str("Received configuration message for PBX: ") + address);
  if (address.is_empty() || configuration_loader == nullptr) return;
  configuration_loader(address);
}

}  // namespace

int send_instant_message(int sender, int receiver, str const& body, str const& content_type,
                         str const& subject) {
  assert_locked(pbx_mutex, "send_instant_message");
  rtimestamp now = rtimestamp::current();
  std::set<str> ids;
  for (int row : registrations.select_pair(str("tuser"), str(receiver, 0), str("event"), str(),
                                           1 << 30, 0, false)) {
    if (rtimestamp::from_hex(registrations.get(row, str("date"))) <= now) continue;
    str call_id = registrations.get(row, str("callid"));
    if (!call_id.is_empty()) ids.insert(call_id);
  }
  if (ids.empty()) return 0;
  std::map<str, str> headers;
  if (!subject.is_empty()) headers[str("Subject")] = subject;
  ctrl_send_sip_message(ids, str("MESSAGE"), user_name_addr(sender, str()),
                        user_name_addr(receiver, str()), random_text(24), content_type, body,
                        headers);
  return int(ids.size());
}

void ctrl_on_message(str const& body) {
  bus_fields f(body);
  str type = f.text("Type");
  if (content_type_is(type, "x-pbx-config")) {
    apply_configuration_message(f.text("Body"));
    return;
  }
  if (content_type_is(type, "application/x-buttons")) {
    int row = registrations.find(str("callid"), f.text("Id"));
    if (row != 0 && key_message_handler != nullptr)
      key_message_handler(row, f.text("From"), f.text("To"), f.text("Body"));
    return;
  }
  int sender = 0, sender_domain = 0, receiver = 0, receiver_domain = 0;
  if (!find_user_by_name_addr(f.text("From"), sender, sender_domain)) return;
  if (!find_user_by_name_addr(f.text("To"), receiver, receiver_domain)) return;
  (void)send_instant_message(sender, receiver, f.text("Body"), type, f.text("Subject"));
}
