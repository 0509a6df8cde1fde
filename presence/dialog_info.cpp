/*
 * Turns call rows into dialog entries and entries into XML, reading the tables without changing
 * them. collect_dialogs picks the rows by account type and has each judged from the account's
 * side, which yields a lamp word and a direction. dialog_info_lamp_element then maps the lamp word
 * to an element, and dialog_info_document wraps the joined elements. An entry with an empty lamp
 * may stay in the list; it simply produces no text.
 */
#include "presence/dialog_info.h"

#include <set>

#include "callctl/call_rows.h"
#include "core/str_format.h"
#include "core/xml_element.h"
#include "sip/syntax/name_addr.h"
#include "store/account_address.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

str (*dialog_service_flag_state)(int account) = nullptr;

namespace {

str cell(int row, char const* column) { return calls.get(row, column); }

// The part before the first '#': an `id` of "abc#2" gives "abc".
str call_id_of(int row) { return cell(row, "id").field(0, '#'); }

// A quoted attribute value, escaped whatever it holds.
str attribute(str const& value) { return str("\"") + xml_escape(value) + "\""; }

str uri_of(str const& address) { return name_addr(address).uri().to_text(); }

}  // namespace

void dialog_entry_addresses(dialog_entry& entry, int call) {
  entry.from = uri_of(cell(call, "from"));
  entry.to = uri_of(cell(call, "to"));
}

// An idle call or one without a Call-ID comes back with its row number but no lamp, so it is
// written as nothing. The account counts as initiator only when the row's own `extension` is the
// account; an `extension` of 0 makes it the recipient.
dialog_entry call_dialog(int call, int account) {
  dialog_entry entry;
  entry.call = call;
  str state = cell(call, "state");
  if (state == "idle") return entry;
  str call_id = call_id_of(call);
  if (call_id.is_empty()) return entry;
  int own = cell(call, "extension").to_int();
  str dir = own != 0 && own == account ? str("initiator") : str("recipient");
  bool initiator = dir == "initiator";
  entry.call_id = call_id;
  dialog_entry_addresses(entry, call);
  entry.direction = dir;
  // The direction worked out above is replaced here, so an established call lists its `from` as
  // the remote party even for the account that placed it.
  if (state == "connected" || state == "ringback") {
    entry.direction = str("recipient");
    entry.lamp = str("on");
  } else if (state == "alerting") {
    entry.lamp = initiator ? str("on") : str("pickup");
  } else if (state == "onhold") {
    // "onhold" and "holding" mirror each other. If row 10 belongs to account 7 and is "onhold",
    // account 7 sees "hold" and another account sees "on"; with "holding" the two swap.
    entry.lamp = initiator ? str("hold") : str("on");
  } else if (state == "holding") {
    entry.lamp = initiator ? str("on") : str("hold");
  } else if (state == "park") {
    entry.direction = str("recipient");
    entry.lamp = str("park");
  } else {
    entry.direction = str("recipient");
    entry.lamp = str("off");
  }
  return entry;
}

// The state comes from the primary row, the addresses from the line's own call, which may be
// another row. `direction` stays empty, so confirmed elements carry no direction attribute and put
// `from` on the local side. A free line returns call 0, which collect_dialogs uses to leave it
// out.
dialog_entry co_line_dialog(int account) {
  dialog_entry entry;
  int line = users.get_int(account, "id");
  int call = colines.get_int(line, "call");
  if (call == 0) return entry;
  int p = primary_call_row(call);
  entry.call = p;
  str state = cell(p, "state");
  if (state == "idle") return entry;
  entry.call_id = call_id_of(p);
  dialog_entry_addresses(entry, call);
  // A ringing call of type "extcall" shows as busy; other ringing calls are offered for pickup.
  if (state == "alerting" || state == "Ringing")
    entry.lamp = calls.get_equals(p, "type", "extcall") ? str("on") : str("pickup");
  else if (state == "park")
    entry.lamp = str("park");
  else if (state == "onhold")
    entry.lamp = call == p ? str("hold") : str("on");
  else if (state == "holding")
    entry.lamp = call == p ? str("on") : str("hold");
  else
    entry.lamp = str("on");
  return entry;
}

dialog_entry service_flag_dialog(int account, str const& flag_state) {
  dialog_entry entry;
  if (flag_state != "true") return entry;
  entry.direction = str("recipient");
  entry.call_id = str("dummy");
  entry.lamp = str("on");
  // This is a name-addr, not a bare URI; dialog_identity_target reduces it to the URI when the
  // element is written.
  entry.from = entry.to = user_name_addr(account, str());
  return entry;
}

// Appends to `list` without clearing it first. A service flag that is off still adds an entry, one
// with an empty lamp.
void collect_dialogs(std::vector<dialog_entry>& list, int account) {
  str type = users.get(account, "type");
  str account_text = id_text(account);
  if (type == "srvflags") {
    str state = dialog_service_flag_state != nullptr ? dialog_service_flag_state(account) : str();
    list.push_back(service_flag_dialog(account, state));
  } else if (type == "colines") {
    dialog_entry e = co_line_dialog(account);
    if (e.call != 0) list.push_back(e);
  } else if (type == "acds") {
    for (int row : calls.select_pair(str("type"), str("acd"), str("ivr_user"), account_text,
                                     no_limit, 0, false)) {
      dialog_entry e;
      e.call = row;
      e.call_id = call_id_of(row);
      dialog_entry_addresses(e, row);
      e.direction = str("recipient");
      e.lamp = calls.get_equals(row, "ivr_state", "connected") ? str("on") : str("pickup");
      list.push_back(e);
    }
  } else if (type == "extensions") {
    // Several rows of the extension can share one primary row. The set keeps each primary once, so
    // rows 11 and 12 under primary 10 give a single dialog.
    std::set<int> primaries;
    for (int row : calls.select(str("extension"), account_text, no_limit, 0, false)) {
      int p = primary_call_row(row);
      if (p != 0) primaries.insert(p);
    }
    for (int p : primaries) list.push_back(call_dialog(p, account));
    // Parked calls are found through `ivr_user`, since the search by `extension` above does not
    // look at that column.
    for (int row : calls.select_pair(str("ivr_user"), account_text, str("state"), str("park"),
                                     no_limit, 0, false))
      list.push_back(call_dialog(row, account));
  } else {
    for (int row : calls.select(str("ivr_user"), account_text, no_limit, 0, false))
      list.push_back(call_dialog(row, account));
  }
}

str dialog_identity_target(str const& address, bool not_rendered) {
  str u = xml_escape(uri_of(address));
  str out = str("<identity>") + u + "</identity><target uri=\"" + u;
  out += not_rendered ? str("\"><param pname=\"sip.rendering\" pval=\"no\"/></target>")
                      : str("\"/>");
  return out;
}

str dialog_info_dialog(str const& state_word, str const& call_id, str const& direction,
                       str const& from, str const& to) {
  // RFC 4235 requires an `id` on each dialog, so one without a Call-ID gets "dummy" there and no
  // call-id attribute.
  str id = call_id.is_empty() ? str("dummy") : call_id;
  str out = str("<dialog id=") + attribute(id);
  if (!call_id.is_empty()) out += str(" call-id=") + attribute(call_id);
  if (!direction.is_empty()) out += str(" direction=") + attribute(direction);
  out += "><state>confirmed</state>";
  bool not_rendered = state_word == "onhold" || state_word == "park";
  // For a recipient the caller in `from` is the other side, hence "remote" comes first. An empty
  // direction is treated like "initiator".
  char const* first = direction == "recipient" ? "remote" : "local";
  char const* second = direction == "recipient" ? "local" : "remote";
  if (!from.is_empty())
    out += str_format("<%S>%s</%S>", first, dialog_identity_target(from, not_rendered), first);
  if (!to.is_empty())
    out += str_format("<%S>%s</%S>", second, dialog_identity_target(to, not_rendered), second);
  out += "</dialog>";
  return out;
}

str dialog_info_lamp_element(dialog_entry const& entry, int) {
  if (entry.lamp == "on")
    return dialog_info_dialog(str("connected"), entry.call_id, entry.direction, entry.from,
                              entry.to);
  if (entry.lamp == "hold")
    return dialog_info_dialog(str("onhold"), entry.call_id, entry.direction, entry.from,
                              entry.to);
  if (entry.lamp == "park")
    return dialog_info_dialog(str("park"), entry.call_id, entry.direction, entry.from, entry.to);
  // "off", an empty lamp and unknown words end here without an element.
  if (entry.lamp != "pickup") return str();
  str q = attribute(entry.call_id);
  // These texts skip dialog_identity_target, so a pickup entry must already hold plain URIs, as
  // dialog_entry_addresses leaves them. The direction is fixed to "recipient" below, which also
  // covers CO line entries that have none.
  str from = xml_escape(entry.from), to = xml_escape(entry.to);
  return str_format(
      "<dialog id=%s call-id=%s direction=\"recipient\"><state>early</state><remote><identity>%s"
      "</identity><target uri=\"%s\"/></remote><local><identity>%s</identity><target uri=\"%s\"/>"
      "</local></dialog>\r\n",
      q, q, from, from, to, to);
}

// `elements` goes in as it is because its values were escaped when written; escaping it again
// would destroy the tags.
str dialog_info_document(int version, str const& entity, str const& elements) {
  return str_format(
      "<?xml version=\"1.0\"?>\r\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" "
      "version=\"%d\" state=\"full\" entity=\"%s\">%s</dialog-info>\r\n",
      version, xml_escape(entity), elements);
}
