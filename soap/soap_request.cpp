#include "bus/bus.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/xml_element.h"
#include "soap/csta_requests.h"
#include "soap/soap_requests.h"
#include "store/account_admin.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "web/server/web_services.h"

namespace {

using api_handler = str (*)(str const& body);
using csta_operation = void (*)(str const& body, int& status, str& reason, str& answer);

struct soap_request_kind {
  char const* name;
  api_handler api;
  csta_operation csta;
};

// Tested in this order; the first whole, case-blind match wins.
soap_request_kind const soap_requests[] = {
    {"ReferCallRequest", handle_refer_call, nullptr},
    {"DBSet", handle_db_set, nullptr},
    {"DBGet", handle_db_get, nullptr},
    {"GetRegistrations", handle_get_registrations, nullptr},
    {"DBSearch", handle_db_search, nullptr},
    {"SetExtensionParameterRequest", handle_set_extension_parameter, nullptr},
    {"ResetExtensionParameterRequest", handle_reset_extension_parameter, nullptr},
    {"DBIndex", handle_db_index, nullptr},
    {"MakeCall", nullptr, csta_make_call},
    {"ClearCall", nullptr, csta_clear_call},
    {"DirectedPickup", nullptr, csta_directed_pickup},
    {"CreateExtension", handle_create_extension, nullptr},
    {"DeleteExtension", handle_delete_extension, nullptr},
    {"CreatePaging", handle_create_paging, nullptr},
    {"DeletePaging", handle_delete_paging, nullptr},
    {"CreateDialplan", handle_create_dialplan, nullptr},
    {"DeleteDialplan", handle_delete_dialplan, nullptr},
    {"CreateTrunk", handle_create_trunk, nullptr},
    {"DeleteTrunk", handle_delete_trunk, nullptr},
    {"AddCredit", handle_add_credit, nullptr},
};

// Log lines carry at most this much of a request; a 10 MB body must not become a 10 MB line.
int32_t const log_extra_limit = 4096;

soap_request_kind const* request_kind(str const& local_name) {
  for (auto const& kind : soap_requests)
    if (local_name.equals_nocase_cstr(kind.name)) return &kind;
  return nullptr;
}

void serve_body(str const& body, int& code, str& reason, str& answer) {
  str rest = body;
  while (!rest.is_empty()) {
    xml_element child(xml_next_element(rest), 0);
    soap_request_kind const* kind = request_kind(xml_local_name(child.name()));
    if (kind == nullptr) continue;
    if (kind->api != nullptr) {
      answer = kind->api(child.body());
      code = 200;
      reason = "Ok";
    } else {
      code = 200;
      reason = str();
      answer = str();
      kind->csta(child.body(), code, reason, answer);
    }
  }
}

}  // namespace

void soap_log(int level, str const& text, str const& extra) {
  if (!log_enabled(log_soap, level)) return;
  log_message(log_soap, level, text,
              extra.length() > log_extra_limit ? extra.left(log_extra_limit) : extra);
}

void handle_soap_request(str const& request, int& code, str& reason, str& answer) {
  soap_log(5, str("Receive SOAP request via HTTP interface"), request);
  xml_element envelope(request, 1);
  if (!xml_local_name(envelope.name()).equals_nocase_cstr("Envelope")) {
    code = 500;
    reason = "Not Implemented";
    soap_log(5, str_format("SOAP: Unrecognized type %s, expect envelope", envelope.name()));
    return;
  }
  str rest = envelope.body();
  while (!rest.is_empty()) {
    xml_element part(xml_next_element(rest), 0);
    // The Header (an invokeID among its children) changes nothing of the handling.
    if (xml_local_name(part.name()).equals_nocase_cstr("Body"))
      serve_body(part.body(), code, reason, answer);
  }
}

std::vector<request_child> request_children(str const& body) {
  std::vector<request_child> children;
  str rest = body;
  while (!rest.is_empty()) {
    xml_element child(xml_next_element(rest), 0);
    str name = xml_local_name(child.name()).to_lower();
    if (name.is_empty() || name[0] == '?' || name[0] == '!') continue;
    children.push_back({name, child.body(), child.decoded_body()});
  }
  return children;
}

str child_value(std::vector<request_child> const& children, char const* name) {
  for (auto it = children.rbegin(); it != children.rend(); ++it)
    if (it->name.equals_bytes_cstr(name)) return it->value;
  return str();
}

bool has_child(std::vector<request_child> const& children, char const* name) {
  for (auto const& child : children)
    if (child.name.equals_bytes_cstr(name)) return true;
  return false;
}

int request_domain(str const& name) {
  int domain = domain_of_alias(name.to_lower());
  if (domain != 0) return domain;
  // Only a single-tenant system may take an unknown name for its one domain.
  return domains.size() == 1 ? domains.first_row() : 0;
}

int request_account(str const& address) {
  int at = address.find_char('@');
  if (at < 0) return 0;
  int domain = request_domain(address.substr_from(at + 1));
  if (domain == 0) return 0;
  return find_user(domain, address.left(at));
}

str api_answer(char const* name, str const& results) {
  return soap_envelope(str_format("<sns:%s>", str(name)) + results +
                       str_format("</sns:%s>", str(name)));
}

str ok_element(bool ok) { return ok ? str("<Ok>true</Ok>") : str("<Ok>false</Ok>"); }

void register_soap_interface() {
  soap_request_handler = handle_soap_request;
  register_csta_handlers();
}
