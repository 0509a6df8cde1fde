#include "soap/csta_requests.h"

#include "apps/groups/caller_call.h"
#include "bus/bus.h"
#include "callctl/call_hangup.h"
#include "callctl/call_timing.h"
#include "core/str_format.h"
#include "core/xml_element.h"
#include "sip/syntax/name_addr.h"
#include "soap/soap_requests.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "web/server/csta_input.h"

namespace {

// ECMA-323 editions 3 (plain answers) and 4 (answers in a SOAP envelope).
char const csta_ed3[] = "http://www.ecma-international.org/standards/ecma-323/csta/ed3";
char const csta_ed4[] = "http://www.ecma-international.org/standards/ecma-323/csta/ed4";
char const xml_declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// One request's children; a connection element ("activeCall" ...) by its callID and deviceID.
struct csta_fields {
  std::vector<request_child> children;
  str value(char const* name) const { return child_value(children, name); }
  str call_of(char const* connection) const { return part(connection, "callid"); }
  str device_of(char const* connection) const { return part(connection, "deviceid"); }
  str part(char const* connection, char const* name) const {
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      if (it->name.equals_bytes_cstr(connection)) return child_value(request_children(it->raw), name);
    return str();
  }
};

// Children are read in lower case; the names below are those of the standard, lowered.
csta_fields read_fields(str const& body) { return {request_children(body)}; }

void fail(int& status, str& reason, str& answer, char const* code, bool soap_form) {
  status = 500;
  reason = soap_form ? str("Internal Server Error") : str(code);
  answer = soap_form ? csta_soap_fault(code) : csta_error_body(code);
}

void succeed(int& status, str& reason, str& answer, str const& document) {
  status = 200;
  reason = "Ok";
  answer = document;
}

// The account of a device "scheme:user@domain[:more]"; 0 when it names none.
int device_account(str const& device) {
  if (device.find_char(':') < 0) return 0;
  return request_account(device.field(1, ':'));
}

// The call a callID names: the row with that `id`, or the call that a click-to-dial row became.
// MakeCall answers the id of the row it starts, which is deleted when the phone answers and its
// leg takes over as the call; the leg keeps that id in `cdr_callid`, so the id still names it.
int find_call(str const& call_id) {
  if (call_id.is_empty()) return 0;
  int row = calls.find(str("id"), call_id);
  if (row != 0) return row;
  for (int r = calls.first_row(); r != 0; r = calls.next_row(r))
    if (calls.get(r, str("reference")).is_empty() && calls.get(r, str("cdr_callid")) == call_id)
      return r;
  return 0;
}

// Whether the account takes part in the call: one of its legs rings or talks at the account,
// or the call's parties name it.
bool takes_part(int account, int call) {
  str account_text = id_text(account), reference = calls.get(call, str("reference"));
  int primary = reference.is_empty() ? call : find_call(reference);
  if (primary == 0) primary = call;
  std::vector<int> rows{primary};
  for (int leg : calls.select(str("reference"), calls.get(primary, str("id")), no_limit, 0, false))
    rows.push_back(leg);
  for (int row : rows) {
    if (calls.get(row, str("extension")) == account_text) return true;
    for (char const* column : {"from", "to"}) {
      name_addr party(calls.get(row, str(column)));
      str address = party.uri().user() + str("@") + party.uri().host();
      if (request_account(address) == account) return true;
    }
  }
  return false;
}

void end_call(int call) {
  set_call_phase(call, str());
  hangup_call_and_legs(call);
}

// The checks of an operation that names one device and up to two calls. True when all named
// things exist; otherwise the error answer is set.
bool check_device_and_calls(str const& device, str const& first_call, str const* second_call,
                            int& status, str& reason, str& answer) {
  if (device_account(device) == 0) {
    fail(status, reason, answer, "invalidDeviceID", false);
    return false;
  }
  if (find_call(first_call) == 0 || (second_call != nullptr && find_call(*second_call) == 0)) {
    fail(status, reason, answer, "invalidCallID", false);
    return false;
  }
  return true;
}

// The operations that only a phone could carry out: once what they name was found, the answer
// says plainly that nothing was done.
void not_done(int& status, str& reason, str& answer) {
  fail(status, reason, answer, "serviceNotSupported", false);
}

void validate_one(str const& body, char const* connection, int& status, str& reason, str& answer) {
  csta_fields f = read_fields(body);
  if (check_device_and_calls(f.device_of(connection), f.call_of(connection), nullptr, status,
                             reason, answer))
    not_done(status, reason, answer);
}

void validate_two(str const& body, int& status, str& reason, str& answer) {
  csta_fields f = read_fields(body);
  str held = f.call_of("heldcall");
  if (check_device_and_calls(f.device_of("activecall"), f.call_of("activecall"), &held, status,
                             reason, answer))
    not_done(status, reason, answer);
}

}  // namespace

str csta_make_call_response(str const& call_id, str const& device_id) {
  return str(xml_declaration) + str_format("<MakeCallResponse xmlns=\"%S\">", csta_ed3) +
         str("<callingDevice><callID>") + xml_escape(call_id) + str("</callID><deviceID>") +
         xml_escape(device_id) + str("</deviceID></callingDevice></MakeCallResponse>\r\n");
}

str csta_response_body(char const* response_name) {
  return str(xml_declaration) +
         str_format("<%S xmlns=\"%S\"></%S>\r\n", response_name, csta_ed3, response_name);
}

str csta_error_body(char const* error_code) {
  return str(xml_declaration) +
         str_format("<CSTAErrorCode xmlns=\"%S\"><operation>%S</operation></CSTAErrorCode>\r\n",
                    csta_ed3, error_code);
}

namespace {

str soap_form(str const& body) {
  return str(xml_declaration) +
         str_format("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"%S\" xmlns:csta=\"%S\"><SOAP-ENV:Body>",
                    soap_envelope_namespace, csta_ed4) +
         body + str("</SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n");
}

}  // namespace

str csta_soap_directed_pickup_response() {
  return soap_form(str("<csta:DirectedPickupCallResponse></csta:DirectedPickupCallResponse>"));
}

str csta_soap_clear_call_response() {
  return soap_form(str("<csta:ClearCallResponse></csta:ClearCallResponse>"));
}

str csta_soap_fault(char const* error_code) {
  return soap_form(
      str("<SOAP-ENV:Fault><SOAP-ENV:faultcode>Client</SOAP-ENV:faultcode><SOAP-ENV:faultstring>"
          "CSTA Error</SOAP-ENV:faultstring><SOAP-ENV:detail>") +
      str_format("<csta:CSTAErrorCode xmlns:csta=\"%S\"><csta:operation>%S</csta:operation>"
                 "</csta:CSTAErrorCode></SOAP-ENV:detail></SOAP-ENV:Fault>",
                 csta_ed4, error_code));
}

void csta_make_call(str const& body, int& status, str& reason, str& answer) {
  csta_fields f = read_fields(body);
  str device = f.value("callingdevice");
  int account = device_account(device);
  if (account == 0) {
    fail(status, reason, answer, "invalidDeviceID", false);
    return;
  }
  str phone = name_addr(device).uri().user();
  str destination = name_addr(f.value("calleddirectorynumber")).uri().user();
  // "Do Not Prompt" selects the announced form, whatever its name suggests.
  str id = f.value("autooriginate").equals_nocase_cstr("Do Not Prompt")
               ? start_click_to_dial_prompted(account, phone, destination, str())
               : start_click_to_dial(account, phone, destination, str());
  succeed(status, reason, answer, csta_make_call_response(id, device));
}

void csta_clear_call(str const& body, int& status, str& reason, str& answer) {
  // The call is named by its bare callID, or as a connection (callID and deviceID), the form
  // the web interface sends for a user's own phone; a named device must take part in the call.
  csta_fields f = read_fields(body);
  str call_id = f.call_of("calltobecleared"), device = f.device_of("calltobecleared");
  if (call_id.is_empty()) call_id = f.value("calltobecleared");
  int call = find_call(call_id);
  if (call != 0 && !device.is_empty()) {
    int account = device_account(device);
    if (account == 0 || !takes_part(account, call)) call = 0;
  }
  if (call == 0) {
    fail(status, reason, answer, "invalidConnectionIdentifier", true);
    return;
  }
  end_call(call);
  succeed(status, reason, answer, csta_soap_clear_call_response());
}

void csta_clear_connection(str const& body, int& status, str& reason, str& answer) {
  csta_fields f = read_fields(body);
  int account = device_account(f.device_of("connectiontobecleared"));
  if (account == 0) {
    fail(status, reason, answer, "invalidDeviceID", false);
    return;
  }
  int call = find_call(f.call_of("connectiontobecleared"));
  // A device clears only a call it takes part in.
  if (call == 0 || !takes_part(account, call)) {
    fail(status, reason, answer, "invalidCallID", false);
    return;
  }
  end_call(call);
  succeed(status, reason, answer, csta_response_body("ClearConnectionResponse"));
}

void csta_directed_pickup(str const& body, int& status, str& reason, str& answer) {
  csta_fields f = read_fields(body);
  str requester = f.value("requestingdevice");
  // A bare user name stands for an account of the only domain; with several tenants the
  // requester must say which.
  if (!requester.is_empty() && requester.field(1, '@').is_empty() && domains.size() == 1)
    requester = requester + str("@") + domain_name(domains.first_row());
  int account = requester.find_char(':') < 0 ? request_account(requester) : 0;
  if (account == 0) {
    fail(status, reason, answer, "invalidCalledDeviceID", true);
    return;
  }
  int domain = user_domain(account);
  str destination = domains.get(domain, str("code_pickup")) + f.value("ringinguser");
  (void)start_click_to_dial(account, requester.field(0, '@'), destination, str());
  succeed(status, reason, answer, csta_soap_directed_pickup_response());
}

void csta_answer_call(str const& body, int& status, str& reason, str& answer) {
  validate_one(body, "calltobeanswered", status, reason, answer);
}

void csta_hold_call(str const& body, int& status, str& reason, str& answer) {
  validate_one(body, "calltobeheld", status, reason, answer);
}

void csta_retrieve_call(str const& body, int& status, str& reason, str& answer) {
  validate_one(body, "calltoberetrieved", status, reason, answer);
}

void csta_deflect_call(str const& body, int& status, str& reason, str& answer) {
  validate_one(body, "calltobediverted", status, reason, answer);
}

void csta_consultation_call(str const& body, int& status, str& reason, str& answer) {
  validate_one(body, "existingcall", status, reason, answer);
}

void csta_transfer_call(str const& body, int& status, str& reason, str& answer) {
  validate_two(body, status, reason, answer);
}

void csta_reconnect_call(str const& body, int& status, str& reason, str& answer) {
  validate_two(body, status, reason, answer);
}

void csta_alternate_call(str const& body, int& status, str& reason, str& answer) {
  validate_two(body, status, reason, answer);
}

void csta_single_step_transfer_call(str const& body, int& status, str& reason, str& answer) {
  if (find_call(read_fields(body).call_of("activecall")) == 0) {
    fail(status, reason, answer, "invalidConnectionIdentifier", true);
    return;
  }
  not_done(status, reason, answer);
}

void register_csta_handlers() {
  struct entry {
    char const* name;
    csta_handler handler;
  };
  static entry const handlers[] = {
      {"AlternateCall", csta_alternate_call},
      {"AnswerCall", csta_answer_call},
      {"ClearConnection", csta_clear_connection},
      {"ConsultationCall", csta_consultation_call},
      {"DeflectCall", csta_deflect_call},
      {"HoldCall", csta_hold_call},
      {"MakeCall", csta_make_call},
      {"ReconnectCall", csta_reconnect_call},
      {"RetrieveCall", csta_retrieve_call},
      {"SingleStepTransferCall", csta_single_step_transfer_call},
      {"TransferCall", csta_transfer_call},
      {"ClearCall", csta_clear_call},
      {"DirectedPickup", csta_directed_pickup},
  };
  for (auto const& e : handlers) (void)set_csta_handler(e.name, e.handler);
}
