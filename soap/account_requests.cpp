// Account provisioning: extensions and paging groups created and deleted, an extension's
// settings changed or reset, credit added to an account or a domain.
#include <map>

#include "apps/extcall/money.h"
#include "apps/voicemail/message_waiting.h"
#include "apps/voicemail/voicemail_store.h"
#include "core/str_format.h"
#include "core/xml_element.h"
#include "presence/event_delivery.h"
#include "soap/soap_requests.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/web_session.h"

namespace {

// The users columns that tie an account to its rows and its domain: a request may not write
// them, or it would take over another tenant's settings row.
bool is_link_column(str const& column) {
  return column == "id" || column == "type" || column == "alias" || column == "domain";
}

// A users `dial_plan` value must name a dial plan of the account's own domain (or none).
bool dial_plan_in_domain(str const& value, int domain) {
  if (value.is_empty()) return true;
  int id = value.is_number() ? value.to_int() : 0;
  return id > 0 && dial_plan.has_row(id) && dial_plan.get(id, str("domain")).to_int() == domain;
}

struct create_request {
  str name;
  str domain;
  std::map<str, str> parameters;
};

create_request read_create(str const& body, char const* name_field, bool log_others) {
  create_request r;
  for (auto const& child : request_children(body)) {
    if (child.name.equals_bytes_cstr(name_field)) {
      r.name = child.value;
    } else if (child.name == "domain") {
      r.domain = child.value;
    } else {
      r.parameters[child.name] = child.value;
      if (log_others) soap_log(9, str_format("Other parameter %s, %s", child.name, child.value));
    }
  }
  return r;
}

// Writes one extra field of a new account; false when it is refused or unknown (logged).
bool write_parameter(int account, int domain, int type_row, table* type_table, str const& key,
                     str const& value) {
  if (users.has_column(key)) {
    if (is_link_column(key) || (key == "dial_plan" && !dial_plan_in_domain(value, domain))) {
      soap_log(5, str_format("Refused parameter %s", key));
      return false;
    }
    users.set(account, key, value, true, true);
    return true;
  }
  if (type_table == nullptr && extensions.has_column(key)) {
    set_extension_value(account, key, value);
    return true;
  }
  if (type_table != nullptr && type_table->has_column(key)) {
    type_table->set(type_row, key, value, true, true);
    return true;
  }
  soap_log(5, str_format("Unknown parameter %s", key));
  return false;
}

// CreateExtension and CreatePaging. `type_table` is null for extensions, whose settings go
// through set_extension_value.
str create_account(str const& body, char const* answer_name, char const* name_field,
                   char const* type, table& rows, table* type_table, char const* exists_text) {
  create_request r = read_create(body, name_field, type_table != nullptr);
  if (r.name.is_empty() || r.domain.is_empty()) {
    soap_log(5, str("Invalid SOAP message"), body);
    return api_answer(answer_name, str("<Index>0</Index>"));
  }
  int domain = request_domain(r.domain);
  if (domain == 0) {
    soap_log(5, str_format("Wrong domain %s", r.domain));
    return api_answer(answer_name, str("<Index>0</Index>"));
  }
  web_session acting;
  acting.access = web_session::access_admin;
  acting.set_var("domain", id_text(domain));
  int account = create_user(acting, {r.name}, str(type));
  if (account == 0) {
    soap_log(5, str_format(exists_text, r.name));
    return api_answer(answer_name, str("<Index>0</Index>"));
  }
  int type_row = rows.new_row(false);
  users.set(account, str("id"), id_text(type_row), true, true);
  for (auto const& [key, value] : r.parameters)
    (void)write_parameter(account, domain, type_row, type_table, key, value);
  return api_answer(answer_name, str_format("<Index>%d</Index>", account));
}

// DeleteExtension and DeletePaging: reading stops once both fields were seen.
str delete_account(str const& body, char const* answer_name, char const* name_field,
                   char const* type) {
  str name, domain;
  bool name_seen = false, domain_seen = false;
  for (auto const& child : request_children(body)) {
    if (child.name.equals_bytes_cstr(name_field)) {
      name = child.value;
      name_seen = true;
    } else if (child.name == "domain") {
      domain = child.value;
      domain_seen = true;
    }
    if (name_seen && domain_seen) break;
  }
  if (!name_seen || !domain_seen) {
    soap_log(5, str("Invalid SOAP message"), body);
    return api_answer(answer_name, ok_element(false));
  }
  int account = request_account(name + str("@") + domain);
  if (account == 0 || users.get(account, str("type")) != type) {
    soap_log(5, str("User does not exist"), name);
    return api_answer(answer_name, ok_element(false));
  }
  delete_user(account);
  return api_answer(answer_name, ok_element(true));
}

// The new balance; empty, and nothing written, when the amount is no money amount.
str add_credit_to(table& t, int row, str const& amount) {
  money_amount parsed;
  if (!parse_money_amount(amount, parsed)) return str();
  str sum = add_money_amounts(t.get(row, str("credit")), amount);
  if (!sum.is_empty()) t.set(row, str("credit"), sum, true, true);
  return sum;
}

}  // namespace

str handle_create_extension(str const& body) {
  return create_account(body, "CreateExtensionResponse", "extension", "extensions", extensions,
                        nullptr, "User already exists %s");
}

str handle_create_paging(str const& body) {
  return create_account(body, "CreatePagingResponse", "name", "hoots", hoots, &hoots,
                        "Paging already exists %s");
}

str handle_delete_extension(str const& body) {
  return delete_account(body, "DeleteExtensionResponse", "extension", "extensions");
}

str handle_delete_paging(str const& body) {
  return delete_account(body, "DeletePagingResponse", "name", "hoots");
}

str handle_set_extension_parameter(str const& body) {
  auto children = request_children(body);
  str parameter = child_value(children, "parameter"), value = child_value(children, "value");
  int account = request_account(child_value(children, "extension"));
  char const* answer = "SetExtensionParameterResponse";
  if (account == 0 || !is_extension(account)) return api_answer(answer, ok_element(false));
  if (parameter == "dial_plan") {
    int domain = user_domain(account);
    int plan = find_dial_plan(domain, value);
    if (plan != 0) {
      users.set(account, str("dial_plan"), id_text(plan), true, true);
    } else {
      soap_log(4, str_format("SetExtensionParameterRequest: Dial plan %s not found in domain %s",
                             value, domain_name(domain)));
    }
    return api_answer(answer, ok_element(plan != 0));
  }
  // Parameters are whole names: a leading part of one selects nothing.
  if (parameter == "check-sync") {
    send_notify_to_subscribers(account, 0, parameter, str(), str());
    return api_answer(answer, ok_element(true));
  }
  if (parameter == "add-credit") {
    bool added = !add_credit_to(users, account, value).is_empty();
    return api_answer(answer, ok_element(added));
  }
  if (parameter.is_empty() || !extensions.has_column(parameter))
    return api_answer(answer, ok_element(false));
  set_extension_value(account, parameter, value);
  return api_answer(answer, ok_element(true));
}

str handle_reset_extension_parameter(str const& body) {
  auto children = request_children(body);
  bool keep = true;
  if (has_child(children, "keeppassword"))
    keep = child_value(children, "keeppassword").equals_nocase_cstr("true");
  int account = request_account(child_value(children, "extension"));
  char const* answer = "SetExtensionParameterResponse";
  if (account == 0 || users.get(account, str("type")) != "extensions")
    return api_answer(answer, ok_element(false));
  set_extension_value(account, str("vm_indicator"), str("0/0 (0/0)"));
  send_notify_to_subscribers(account, 0, str("check-sync"), str(), str());
  reset_extension(account, keep);
  // After the reset: the messages are gone, so the phones now learn that none wait.
  send_mwi_summary(account, 0);
  return api_answer(answer, ok_element(true));
}

str handle_add_credit(str const& body) {
  auto children = request_children(body);
  str extension = child_value(children, "extension"), domain_text = child_value(children, "domain"),
      amount = child_value(children, "amount");
  char const* answer = "AddCreditResponse";
  if (domain_text.is_empty() || amount.is_empty()) {
    soap_log(5, str("Invalid SOAP message"), body);
    return api_answer(answer, ok_element(false));
  }
  int domain = request_domain(domain_text);
  if (domain == 0) {
    soap_log(5, str_format("Worng domain name (%s)", domain_text));
    return api_answer(answer, ok_element(false));
  }
  str balance;
  if (!extension.is_empty()) {
    int account = find_user(domain, extension);
    if (account == 0) {
      soap_log(5, str_format("User (%s) not found", extension));
      return api_answer(answer, ok_element(false));
    }
    balance = add_credit_to(users, account, amount);
  } else {
    balance = add_credit_to(domains, domain, amount);
  }
  // A malformed amount (or an overflow) adds nothing.
  if (balance.is_empty()) return api_answer(answer, ok_element(false));
  return api_answer(answer, ok_element(true) + str("<CreditBalance>") + xml_escape(balance) +
                                str("</CreditBalance>"));
}
