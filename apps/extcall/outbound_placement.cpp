/*
 * Places the outgoing leg of a call: place_outbound_call puts the destination into dialable form,
 * lets the dial plan decide and hands over to a trunk, a loopback or an extension. The trunk and
 * loopback ways start a dialog and create a call row under the same key, with columns that point
 * back to the call. The trunk way first passes the rate and credit check and takes a CO line;
 * without a line it can enter place_outbound_call again at the next dial plan preference.
 */
#include "apps/extcall/outbound_placement.h"

#include "apps/extcall/co_lines.h"
#include "apps/extcall/dial_plan.h"
#include "apps/extcall/money.h"
#include "apps/extcall/number_formats.h"
#include "apps/extcall/trunk_leg_headers.h"
#include "apps/extcall/trunk_rates.h"
#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_routing.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "callctl/incoming_call.h"
#include "callctl/outgoing_legs.h"
#include "core/log.h"
#include "core/str_format.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/schema.h"

namespace {

str call_cell(int row, char const* column) { return calls.get(row, column); }
str trunk_cell(int trunk, char const* column) { return trunks.get(trunk, column); }

void log_line(log_category category, int level, str const& text) {
  if (log_enabled(category, level)) log_message(category, level, text);
}

// The caller-id blocking flag (CLIP) of a leg placed for the account.
bool blocks_caller_id(int call_row, int account) {
  // The call's own "clip" wins over the account's setting. Hunt groups, attendants and IVR nodes
  // answer false before extension_value is asked.
  if (call_cell(call_row, "clip") == "true") return true;
  str type = users.get(account, str("type"));
  if (type == "callingcards")
    return callingcards.get(users.get(account, str("id")).to_int(), str("block_cid")) == "true";
  if (type == "hunts" || type == "attendants" || type == "ivrnodes") return false;
  return extension_value(account, str("block_cid")) == "true";
}

// The columns every placed leg carries back to its call.
void write_leg_columns(int leg, int call_row, str const& number, str const& confirmation) {
  calls.set(leg, str("cdr_callid"), call_cell(call_row, "id"));
  calls.set(leg, str("cdr_dest"), number);
  calls.set(leg, str("consym"), confirmation);
  calls.set(leg, str("domain"), call_cell(call_row, "domain"));
}

struct rate_values {
  str price, period, upfront;
};

// The rate and credit checks of a trunk leg; placement_started when the leg may go out.
placement_result check_rate(int trunk, int account, str const& number, str const& destination,
                            rate_values& rate) {
  // A trunk without rates skips the credit check as well and leaves the rate empty, so the leg
  // carries no price.
  if (!trunk_has_rates(trunk)) return placement_started;
  // The rate is looked up by the dialable number; the dial plan's rewritten destination serves the
  // log lines here.
  int row = find_rate(trunk, number);
  str trunk_name = trunk_cell(trunk, "name");
  if (row == 0) {
    log_line(log_app, 5, str_format("No rate found for destination %s on trunk %s",
                                    str_arg(destination), str_arg(trunk_name)));
    return placement_no_rate;
  }
  rate.upfront = rates.get(row, str("upfront"));
  rate.period = rates.get(row, str("period"));
  if (rate.period.is_empty()) rate.period = str("60");
  rate.price = rates.get(row, str("price"));
  // The credit must cover the upfront charge and the price together: 0.10 upfront and a price of
  // 0.05 ask for 0.15.
  if (!has_credit(account, add_money_amounts(rate.upfront, rate.price))) {
    log_line(log_app, 5,
             str_format("Extension %s has not enough credit for destination %s on trunk %s",
                        str_arg(user_name(account)), str_arg(destination), str_arg(trunk_name)));
    return placement_no_credit;
  }
  return placement_started;
}

// `dialled` is the destination as the caller gave it, `destination` the dial plan's rewrite.
placement_result place_trunk_leg(int& leg, int call_row, int account, str const& dialled,
                                 str const& number, str const& destination,
                                 str const& confirmation, int trunk, int preference) {
  rate_values rate;
  // Checked before the CO line is allocated, so a refused call does not seize a line.
  placement_result checked = check_rate(trunk, account, number, destination, rate);
  if (checked != placement_started) return checked;
  int line = 0;
  if (!allocate_co_line(trunk, str("i"), line, account)) {
    // Code 500 is accepted by both "always" and "only_5xx", so the lack of a line counts like a
    // server error. The retry starts from the caller's original text, because the dial plan
    // rewrites it anew for the next preference.
    if (trunk_allows_failover(trunk, 500))
      return place_outbound_call(leg, call_row, account, dialled, str(), preference);
    return placement_impossible;
  }
  int domain = call_cell(call_row, "domain").to_int();
  str key = new_dialog_id();
  str from = call_cell(call_row, "from");
  if (call_cell(call_row, "extension").is_empty() || !call_cell(call_row, "diversion").is_empty())
    log_line(log_sip, 5, str_format("Using %s as redirect source address", str_arg(from)));
  trunk_leg_addresses a = trunk_leg_headers(trunk, account, name_addr(from), name_addr(destination));
  // A trunk marked "trusted" gets the leg without the secure flag even when the call has it.
  bool secure = call_cell(call_row, "secure") == "true" && trunk_cell(trunk, "trusted") != "true";
  str leg_from = header_for_trunk(domain, trunk, a.from);
  str leg_to = header_for_trunk(domain, trunk, a.to);
  str identity = header_for_trunk(domain, trunk, a.identity);
  sip_uri request_uri(a.request_uri);
  // The user part goes by way of the global form, which the trunk styles start from: on a "nanpa"
  // trunk "+12125550100" is sent as "2125550100".
  str global = domain_number_to_global(domain, request_uri.user());
  str styled = format_number_for_trunk(trunk, global);
  if (styled != global) request_uri.set_user(styled);
  str username = trunk_cell(trunk, "reg_user");
  if (username.is_empty()) username = trunk_cell(trunk, "reg_account");
  ctrl_send_start_dialog(key, request_uri.to_text(), leg_from, leg_to, a.outbound_proxy, str(),
                         identity, blocks_caller_id(call_row, account), trunk_cell(trunk, "privacy"),
                         call_cell(call_row, "diversion"), id_text(trunk), str(),
                         call_cell(call_row, "id"), secure, username, trunk_cell(trunk, "reg_pass"),
                         str(), trunk_cell(trunk, "redirect") == "true", trunk_cell(trunk, "codecs"),
                         trunk_cell(trunk, "codec_lock") == "true", !confirmation.is_empty());
  leg = create_call_row(key, leg_from, leg_to, secure, call_cell(call_row, "id"));
  calls.set(leg, str("trunk"), id_text(trunk));
  calls.set(leg, str("rc"), id_text(account));
  calls.set(leg, str("rp"), rate.price);
  calls.set(leg, str("rd"), trunk_has_rates(trunk) ? rate.period : str());
  // The upfront charge is the leg's cost from the start.
  calls.set(leg, str("cost"), rate.upfront);
  calls.set(leg, str("rf"), number);
  // This is the preference at which the dial plan would go on, not the one that chose this leg.
  calls.set(leg, str("dp_prio"), str_format("%d", preference));
  write_leg_columns(leg, call_row, number, confirmation);
  if (trunk_cell(trunk, "redirect") == "true")
    log_line(log_app, 5, str_format("Charge user %s for redirecting calls",
                                    str_arg(user_name(account))));
  // A line of 0 means there is none to assign. Otherwise the line is tied to the leg, which is
  // possible only once its row exists.
  if (line != 0) assign_call_co_line(line, leg);
  return placement_started;
}

placement_result place_local_leg(int& leg, int call_row, int account, str const& number,
                                 str const& destination, str const& confirmation) {
  // A loopback leg has no rate, credit check or CO line. The dialog is given the trunk id "0", and
  // the row is marked "lo" where a trunk leg has its trunk's id.
  str key = new_dialog_id();
  str from = call_cell(call_row, "from");
  name_addr to(destination);
  str to_angle = to.to_angle_text();
  bool secure = call_cell(call_row, "secure") == "true";
  ctrl_send_start_dialog(key, to.uri().to_text(), from, to_angle, str("sip:loopback"), str(),
                         user_name_addr(account, str()), blocks_caller_id(call_row, account),
                         str("rfc3325"), call_cell(call_row, "diversion"), str("0"), str(),
                         call_cell(call_row, "id"), secure, str(), str(), str(), false, str(),
                         false, !confirmation.is_empty());
  leg = create_call_row(key, from, to_angle, secure, call_cell(call_row, "id"));
  calls.set(leg, str("trunk"), str("lo"));
  write_leg_columns(leg, call_row, number, confirmation);
  return placement_started;
}

placement_result place_extension_leg(int& leg, int call_row, int account, str const& name) {
  int domain = call_cell(call_row, "domain").to_int();
  int target = find_user(domain, name, false);
  if (target == 0) return placement_no_route;
  // An account that is not an extension, such as a hunt group, is not rung here: the whole call is
  // routed to it, and leg stays 0.
  if (!is_extension(target)) {
    route_call(account, call_row, make_sip_uri(name, domain), str());
    return placement_routed;
  }
  // The phones of the account that stands in for the extension ring, for the extension.
  int phones = call_apps.redirection_target != nullptr ? call_apps.redirection_target(target)
                                                       : target;
  std::set<int> contacts = live_registrations(phones, str());
  if (contacts.empty() || !extension_has_free_line(target, false)) {
    log_line(log_app, 5,
             str_format("Could not start call to extension %s because there is no registration "
                        "or the extension is busy",
                        str_arg(name)));
    return placement_impossible;
  }
  str alert = call_apps.ring_tone_name != nullptr ? call_apps.ring_tone_name(str("internal")) : str();
  std::set<int> legs = place_call(contacts, call_row, call_cell(call_row, "id"),
                                  call_cell(call_row, "from"), call_cell(call_row, "to"), account,
                                  target, false, alert, str(), false);
  // Several phones can ring, yet one leg is reported: the lowest id, since std::set is sorted.
  leg = legs.empty() ? 0 : *legs.begin();
  return legs.empty() ? placement_impossible : placement_started;
}

}  // namespace

bool trunk_allows_failover(int trunk, int code) {
  str rule = trunk_cell(trunk, "failover");
  if (rule == "always") return true;
  // 408 counts with the 5xx codes, while 486 does not. An empty or unknown rule permits no
  // failover.
  if (rule == "only_5xx") return code >= 500 || code == 408;
  return false;
}

placement_result place_outbound_call(int& leg, int call_row, int account, str const& destination,
                                     str const& confirmation, int start_preference) {
  // Set first, so that a return without a leg, also from a retry, leaves 0.
  leg = 0;
  int domain = call_cell(call_row, "domain").to_int();
  sip_uri uri(destination);
  str number;
  // A full SIP URI keeps its host and gets a new user part, while a bare number becomes a URI in
  // the call's domain. In both cases number holds the dialable text for rates and call records.
  if (uri.scheme() == "sip" || uri.scheme() == "sips") {
    number = number_to_dialable(domain, uri.user());
    uri.set_user(number);
  } else {
    number = number_to_dialable(domain, destination);
    uri = make_sip_uri(number, domain);
  }
  dial_plan_result r = evaluate_dial_plan(account, uri, start_preference);
  // A trunk id whose row is gone is passed over, and the local and extension branches are tried
  // instead.
  if (r.trunk != 0 && !r.destination.is_empty() && trunks.has_row(r.trunk))
    return place_trunk_leg(leg, call_row, account, destination, number, r.destination,
                           confirmation, r.trunk, r.next_preference);
  if (r.local) return place_local_leg(leg, call_row, account, number, r.destination, confirmation);
  // Here the destination is taken as an account name to look up in the call's domain, not as an
  // address.
  if (!r.destination.is_empty()) return place_extension_leg(leg, call_row, account, r.destination);
  return placement_no_route;
}
