#include "callctl/table_events.h"

#include "bus/bus.h"
#include "callctl/call_applications.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/time_value.h"
#include "net/access_list.h"
#include "store/schema.h"

namespace {

void mail_admin(setting event, str const& subject, str const& body) {
  if (call_apps.send_admin_email != nullptr) call_apps.send_admin_email(event, subject, body);
}

}  // namespace

void ctrl_on_black_list_adr(str const& body) {
  bus_fields f(body);
  // A missing State is a block too: the server half only leaves it out when blocking.
  if (f.has("State") && !f.flag_any_case("State")) return;
  str address = f.text("Adr");
  str reason = f.text("Reason");
  mail_admin(setting::email_blacklist, str_format("Address %s has been blacklisted", address),
             str_format("The IP address %s has been blacklisted because it exceeded the maximum "
                        "number of unsuccessful authentication attempts",
                        address));
  // Only an exact address is stored: a row made of noise would block some other address.
  str binary;
  if (!parse_ip_text(address, binary)) return;
  int length = binary.length() == 4 ? 32 : 128;
  str mask(length, 0);
  int row = accesslist.find_pair(str("adr"), address, str("mask"), mask);
  if (row == 0) {
    row = accesslist.new_row(false);
    if (row == 0) return;  // id space exhausted (logged by the table)
    accesslist.set(row, "adr", address);
    accesslist.set(row, "mask", mask);
  }
  (void)access_list_set(binary, length, false);
  // The purge of expired blocks counts blacklist_expires from this time.
  accesslist.set(row, "expires", ms_timestamp::current().to_text());
  accesslist.set(row, "reason", reason);
  accesslist.set(row, "type", str("false"), true, true);
}

void ctrl_on_trunk_status(str const& body) {
  bus_fields f(body);
  int row = f.text("Trunk").to_int();
  if (row <= 0 || !trunks.has_row(row)) return;
  str message = f.text("Message");
  str minor = f.text("Minor");
  if (message == trunks.get(row, "status")) {
    if (minor != trunks.get(row, "minor")) trunks.set(row, "minor", minor, true, false);
    return;
  }
  str name = trunks.get(row, "name");
  str change = minor.is_empty()
                   ? str_format("%s (%d) changed to \"%s\"", name, row, message)
                   : str_format("%s (%d) changed to \"%s\" (%s)", name, row, message, minor);
  if (log_enabled(log_trunk, 2)) log_message(log_trunk, 2, str_format("Trunk status %s", change));
  // No change notification: the trunks table's callback would send the row to the server half
  // again, which restarts the very registration that reported this.
  trunks.set(row, "status", message, false, false);
  trunks.set(row, "minor", minor, true, false);
  if (trunks.get_equals(row, "send_email", "true"))
    mail_admin(setting::email_trunk_change, str_format("Status change on trunk %s", name),
               wrap_text(str_format("Trunk %s. This is a notification email. Do not reply.",
                                    change),
                         72));
}
