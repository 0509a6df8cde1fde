// Dial plans and trunks of a domain, set up and removed by another program.
#include <map>

#include "core/str_format.h"
#include "soap/soap_requests.h"
#include "store/dial_plan_rows.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/trunk_rows.h"
#include "store/web_session.h"

namespace {

struct named_request {
  str name;
  str domain;
};

// The domain of a delete request that names a dial plan or trunk; 0, logged, when the request
// is incomplete or the domain unknown.
int delete_request_domain(str const& body, named_request& r, char const* wrong_domain) {
  auto children = request_children(body);
  r = {child_value(children, "name"), child_value(children, "domain")};
  if (r.name.is_empty() || r.domain.is_empty()) {
    soap_log(5, str("Invalid SOAP message"), body);
    return 0;
  }
  int domain = request_domain(r.domain);
  if (domain == 0) soap_log(5, str_format(wrong_domain, r.domain));
  return domain;
}

// The trunk an entry routes to: a trunk of the request's domain by name, or a designator.
void write_entry_trunk(int entry, int domain, str const& value) {
  int trunk = trunks.find_pair(str("domain"), id_text(domain), str("name"), value);
  if (trunk != 0)
    dial_plan_entry.set(entry, str("trunk"), id_text(trunk), true, true);
  else if (value == "-" || value == "+" || value == "*")
    dial_plan_entry.set(entry, str("trunk"), value, true, true);
  else
    soap_log(5, str_format("Could not find the trunk %s. Dialplan will not be setup right", value));
}

void add_entry(int plan, int domain, std::map<str, str> const& fields) {
  int entry = dial_plan_entry.new_row(false);
  if (entry == 0) return;
  dial_plan_entry.set(entry, str("id"), id_text(plan), true, true);
  for (auto const& [name, value] : fields) {
    // The link to the dial plan is this request's own: an entry may not join another plan,
    // which could belong to another domain.
    if (!dial_plan_entry.has_column(name) || name == "id") {
      soap_log(5, str_format("Unknown parameter %s", name));
    } else if (name == "trunk") {
      write_entry_trunk(entry, domain, value);
    } else {
      dial_plan_entry.set(entry, name, value, true, true);
    }
  }
}

}  // namespace

int find_dial_plan(int domain, str const& name) {
  return dial_plan.find_pair(str("domain"), id_text(domain), str("name"), name);
}

bool dial_plan_has_pattern(int dial_plan_id, str const& pattern) {
  if (dial_plan_id == 0) return false;
  return dial_plan_entry.find_pair(str("id"), id_text(dial_plan_id), str("pattern"), pattern) != 0;
}

str handle_create_dialplan(str const& body) {
  str name, domain_text;
  std::map<str, str> entry;
  for (auto const& child : request_children(body)) {
    if (child.name == "name") {
      name = child.value;
    } else if (child.name == "domain") {
      domain_text = child.value;
    } else if (child.name == "entry") {
      for (auto const& field : request_children(child.raw)) {
        entry[field.name] = field.value;
        soap_log(9, str_format("Other parameter %s, %s", field.name, field.value));
      }
    }
  }
  char const* answer = "CreateDialplanResponse";
  if (name.is_empty() || domain_text.is_empty()) {
    soap_log(5, str("Invalid SOAP message"), body);
    return api_answer(answer, str("<Index>0</Index>"));
  }
  int domain = request_domain(domain_text);
  if (domain == 0) {
    soap_log(5, str_format("Wrong domain %s", domain_text));
    return api_answer(answer, str("<Index>0</Index>"));
  }
  int plan = find_dial_plan(domain, name);
  int index = 0;
  if (plan != 0) {
    auto pattern = entry.find(str("pattern"));
    str text = pattern == entry.end() ? str() : pattern->second;
    if (dial_plan_has_pattern(plan, text)) {
      soap_log(5, str_format("dialplan pattern already exists %s", text));
      return api_answer(answer, str("<Index>0</Index>"));
    }
  } else {
    plan = index = dial_plan.new_row(false);
    if (plan == 0) return api_answer(answer, str("<Index>0</Index>"));
    dial_plan.set(plan, str("name"), name, true, true);
    dial_plan.set(plan, str("domain"), id_text(domain), true, true);
  }
  if (!entry.empty()) add_entry(plan, domain, entry);
  return api_answer(answer, str_format("<Index>%d</Index>", index));
}

str handle_delete_dialplan(str const& body) {
  named_request r;
  int domain = delete_request_domain(body, r, "Wrong domain %s");
  char const* answer = "DeleteDialplanResponse";
  if (domain == 0) return api_answer(answer, ok_element(false));
  str groups;
  for (int plan : dial_plan.select(str("domain"), id_text(domain), no_limit, 0, false))
    if (dial_plan.get(plan, str("name")) == r.name) {
      delete_dial_plan(plan);
      groups += ok_element(true);
    }
  if (groups.is_empty()) {
    soap_log(5, str_format("dialplan(%s) does not exists", r.name));
    groups = ok_element(false);
  }
  return api_answer(answer, groups);
}

str handle_create_trunk(str const& body) {
  std::map<str, str> fields;
  for (auto const& child : request_children(body)) {
    fields[child.name] = child.value;
    soap_log(9, str_format("trunk parameter %s, %s", child.name, child.value));
  }
  str name = fields.count(str("name")) ? fields[str("name")] : str();
  str domain_text = fields.count(str("domain")) ? fields[str("domain")] : str();
  char const* answer = "CreateTrunkResponse";
  str refused = ok_element(false) + str("<Index>0</Index>");
  if (name.is_empty() || domain_text.is_empty()) {
    soap_log(5, str("Invalid SOAP message"), body);
    return api_answer(answer, refused);
  }
  int domain = request_domain(domain_text);
  if (domain == 0) {
    soap_log(5, str_format("Worng domain name (%s)", domain_text));
    return api_answer(answer, refused);
  }
  // Rewriting an existing trunk: only one of the request's own domain.
  auto existing = fields.find(str("trunk"));
  if (existing != fields.end()) {
    str const& id = existing->second;
    int row = parse_row_id(id.data(), id.data() + id.length());
    if (row == 0 || !trunks.has_row(row) || trunks.get(row, str("domain")).to_int() != domain) {
      soap_log(5, str_format("Trunk %s is not a trunk of domain %s", id, domain_text));
      return api_answer(answer, refused);
    }
  }
  web_session acting;
  acting.access = web_session::access_admin;
  acting.set_var("domain", id_text(domain));
  int trunk = create_trunk(acting, fields);
  if (trunk == 0) soap_log(5, str("There was a problem in creating the trunk"));
  return api_answer(answer, str_format("<Index>%d</Index>", trunk));
}

str handle_delete_trunk(str const& body) {
  named_request r;
  int domain = delete_request_domain(body, r, "Worng domain name (%s)");
  char const* answer = "DeleteTrunkResponse";
  if (domain == 0) return api_answer(answer, ok_element(false));
  bool deleted = false;
  for (int trunk : trunks.select(str("domain"), id_text(domain), no_limit, 0, false))
    if (trunks.get(trunk, str("name")) == r.name) deleted = delete_trunk(trunk) || deleted;
  if (!deleted)
    soap_log(5, str_format("trunk(%s) does not exists in domain (%s)", r.name, r.domain));
  return api_answer(answer, ok_element(deleted));
}
