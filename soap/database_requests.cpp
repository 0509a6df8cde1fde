// The table requests (DBIndex, DBGet, DBSearch, DBSet) give another program the object store by
// table name; GetRegistrations lists an account's bindings and ReferCallRequest transfers the
// call an account is in.
#include <map>
#include <set>

#include "bus/bus.h"
#include "callctl/call_transfer.h"
#include "core/str_format.h"
#include "core/xml_element.h"
#include "presence/registration_lookup.h"
#include "soap/soap_requests.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

// The fields of a table request. Columns map a name to its value (DBGet: the names only).
struct table_request {
  str table_name;
  int index = 0;
  int skip = 0;
  bool back = false;
  int max = no_limit;
  std::map<str, str> columns;
};

void read_column(str const& raw, table_request& r, bool keep_empty_name) {
  str name, value;
  bool named = false;
  for (auto const& child : request_children(raw)) {
    if (child.name == "name") {
      name = child.value;
      named = true;
    } else if (child.name == "value") {
      value = child.value;
    }
  }
  if (named && (keep_empty_name || !name.is_empty())) r.columns[name] = value;
}

table_request read_table_request(str const& body, bool keep_empty_name) {
  table_request r;
  for (auto const& child : request_children(body)) {
    if (child.name == "table")
      r.table_name = child.value;
    else if (child.name == "index")
      r.index = child.value.to_int();
    else if (child.name == "skip")
      r.skip = child.value.to_int();
    else if (child.name == "back")
      r.back = child.value == "true";
    else if (child.name == "max")
      r.max = child.value.to_int();
    else if (child.name == "column")
      read_column(child.raw, r, keep_empty_name);
  }
  return r;
}

table* schema_table(str const& name) { return is_table_name(name) ? &find_table(name) : nullptr; }

str index_element(int id) { return str_format("<Index>%d</Index>", id); }

std::set<int> search(table const& t, table_request const& r) {
  if (r.max <= 0) return {};
  std::vector<std::pair<str, str>> c(r.columns.begin(), r.columns.end());
  for (auto const& [name, value] : c)
    if (!t.has_column(name)) return {};
  int skip = r.skip < 0 ? 0 : r.skip;
  switch (c.size()) {
    case 0:
      return t.select_all(r.max, skip, r.back);
    case 1:
      return t.select(c[0].first, c[0].second, r.max, skip, r.back);
    case 2:
      return t.select_pair(c[0].first, c[0].second, c[1].first, c[1].second, r.max, skip, r.back);
    case 3:
      return t.select_triple(c[0].first, c[0].second, c[1].first, c[1].second, c[2].first,
                             c[2].second, r.max, skip, r.back);
    default:
      return {};
  }
}

}  // namespace

str handle_db_index(str const& body) {
  table_request r = read_table_request(body, false);
  table* t = schema_table(r.table_name);
  return api_answer("DBIndexResponse", t != nullptr ? index_element(t->next_id()) : str());
}

str handle_db_get(str const& body) {
  table_request r = read_table_request(body, true);
  table* t = schema_table(r.table_name);
  str results;
  if (t != nullptr && r.index > 0 && r.index <= max_row_id) {
    for (auto const& [name, unused] : r.columns)
      results += str("<Column><Name>") + xml_escape(name) + str("</Name><Value>") +
                 xml_escape(t->get(r.index, name)) + str("</Value></Column>");
    (void)t->write_row(r.index, true);
  }
  return api_answer("DBGetResponse", results);
}

str handle_db_search(str const& body) {
  table_request r = read_table_request(body, false);
  table* t = schema_table(r.table_name);
  str results;
  if (t != nullptr)
    for (int id : search(*t, r)) results += index_element(id);
  return api_answer("DBSearchResponse", results);
}

str handle_db_set(str const& body) {
  table_request r = read_table_request(body, false);
  table* t = schema_table(r.table_name);
  if (t == nullptr) return api_answer("DBSetResponse", index_element(r.index));
  // Row ids come from outside: the store's own range, as for configuration records.
  if (r.index < 0 || r.index > max_row_id) {
    soap_log(5, str_format("DBSet: row id %d refused", r.index));
    return api_answer("DBSetResponse", index_element(0));
  }
  if (r.columns.empty()) {
    if (r.index != 0) t->remove_row(r.index);
    return api_answer("DBSetResponse", index_element(r.index));
  }
  if (r.index == 0) r.index = t->new_row(false);
  if (r.index == 0) return api_answer("DBSetResponse", index_element(0));
  int owner = 0;
  for (auto const& [name, value] : r.columns) {
    t->set(r.index, name, value, false, true);
    if (r.table_name == "extensions" && name == "password")
      owner = users.find_pair(str("type"), str("extensions"), str("id"), id_text(r.index));
  }
  (void)t->write_row(r.index, true);
  if (owner != 0) push_password_to_registrations(owner);
  return api_answer("DBSetResponse", index_element(r.index));
}

str handle_get_registrations(str const& body) {
  auto children = request_children(body);
  str extension = child_value(children, "extension"), domain_text = child_value(children, "domain");
  if (extension.is_empty() || domain_text.is_empty()) {
    soap_log(5, str("Invalid SOAP message"), body);
    return api_answer("GetRegResponse", ok_element(false));
  }
  int domain = request_domain(domain_text);
  if (domain == 0) {
    soap_log(5, str_format("Worng domain name (%s)", domain_text));
    return api_answer("GetRegResponse", ok_element(false));
  }
  int account = find_user(domain, extension);
  if (account == 0) {
    soap_log(5, str_format("User (%s) not found", extension));
    return api_answer("GetRegResponse", ok_element(false));
  }
  str results;
  // Contacts and user agents are what phones sent: escaped, so any bytes keep the answer XML.
  for (int row : registrations.select(str("fuser"), id_text(account), no_limit, 0, false)) {
    str event = registrations.get(row, str("event"));
    results += str("<Registration><Type>") + xml_escape(event.is_empty() ? str("REGISTER") : event) +
               str("</Type>");
    int target = registrations.get(row, str("tuser")).to_int();
    if (target != 0) results += str("<Target>") + xml_escape(user_name(target)) + str("</Target>");
    results += str("<Contact>") + xml_escape(registrations.get(row, str("contact"))) +
               str("</Contact><Device>") + xml_escape(registrations.get(row, str("user_agent"))) +
               str("</Device></Registration>");
  }
  return api_answer("GetRegResponse", results);
}

str handle_refer_call(str const& body) {
  str user, destination;
  str rest = body;
  while (!rest.is_empty()) {
    xml_element child(xml_next_element(rest), 0);
    str name = xml_local_name(child.name());
    if (name == "User") user = child.decoded_body();
    if (name == "Destination") destination = child.decoded_body();
  }
  // The outcome, as SIP codes: no such account, no call of the account, transfer handed over.
  int code = 200;
  int account = request_account(user);
  int call = account != 0 ? calls.find(str("extension"), id_text(account)) : 0;
  if (account == 0)
    code = 404;
  else if (call == 0)
    code = 481;
  else if (destination.is_empty())
    code = 400;
  else
    handle_refer(calls.get(call, str("id")), destination, str());
  return api_answer("ReferCallResponse",
                    ok_element(code == 200) + str_format("<Code>%d</Code>", code));
}
