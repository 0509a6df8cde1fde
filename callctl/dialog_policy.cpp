/*
 * Decides whether the caller of a new INVITE must prove a password. handle_dialog_policy looks up
 * the account named in From and runs through its cases in a fixed order, each sending one
 * SetDialogPolicy and returning, so the first match wins.
 */
#include "callctl/dialog_policy.h"

#include "bus/commands.h"
#include "core/log.h"
#include "sip/syntax/name_addr.h"
#include "store/account_address.h"
#include "store/account_lookup.h"
#include "store/schema.h"

namespace {

void log_app_line(int level, char const* text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, str(text));
}

void send_trusted(dialog_policy_request const& request) {
  ctrl_send_set_dialog_policy(true, true, request.call_id, str(), str(), str(), str(), str());
}

void send_not_found(dialog_policy_request const& request) {
  ctrl_send_set_dialog_policy(false, false, request.call_id, str(), str(), str(), str(), str());
}

}  // namespace

// "lo" is a name and not a row number, so it is compared before the text is converted.
bool is_trusted_trunk(str const& trunk) {
  if (trunk == "lo") return true;
  if (trunk.is_empty()) return false;
  return trunks.get_equals(trunk.to_int(), "redirect", "true");
}

void send_dialog_policy_for_account(int account, dialog_policy_request const& request) {
  name_addr from(request.from);
  ctrl_send_set_dialog_policy(true, false, request.call_id,
                              extension_value(account, "auth_adr"), from.uri().host(),
                              from.uri().user(), extension_value(account, "password"), str());
}

void handle_dialog_policy(dialog_policy_request const& request) {
  int account = 0, domain = 0;
  (void)find_user_by_name_addr(request.from, account, domain);
  if (account == 0) {
    if (request.trunk.is_empty())
      send_not_found(request);
    else
      send_trusted(request);
    return;
  }
  if (request.trunk == "lo") {
    log_app_line(7, "No authentication of user because call comes from loopback trunk");
    send_trusted(request);
    return;
  }
  if (!request.trunk.is_empty() && trunks.get_equals(request.trunk.to_int(), "redirect", "true")) {
    log_app_line(7, "No authentication of user because call comes from trusted trunk");
    send_trusted(request);
    return;
  }
  // An extension on a trunk without `redirect` gets here too and is challenged like one that came
  // without a trunk.
  if (users.get_equals(account, "type", "extensions")) {
    send_dialog_policy_for_account(account, request);
    return;
  }
  send_not_found(request);
}
