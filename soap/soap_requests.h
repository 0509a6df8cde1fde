// The SOAP API on the web port: other programs send an HTTP request whose body is a SOAP 1.1
// envelope holding request elements (DBGet, CreateExtension, MakeCall ...) and get one answer
// document back. Every API request is answered 200 "Ok" with its outcome inside the answer
// element ("sns:" plus the answer name, in the envelope of bus/bus.h); only a body that is no
// envelope gets 500 "Not Implemented". Names count by their local part, in any letter case.
//
// Requests from outside name domains and accounts by text. A domain name that is not one of a
// domain's names stands for the only domain when exactly one exists, and for nothing otherwise:
// a mistyped name never acts on another tenant.
//
// Everything here runs on the web connection thread with pbx_mutex held, as the web server
// holds it for all request handling.
#pragma once

#include <map>
#include <vector>

#include "core/str.h"

// The entry: serves every request element of every Body of the envelope, in document order;
// the last one served leaves the status code, the reason phrase and the answer.
void handle_soap_request(str const& request, int& code, str& reason, str& answer);

// Fills the web server's SOAP hook and its CSTA request table. Called once at start-up.
void register_soap_interface();

// ---- Reading requests -------------------------------------------------------------------------

// One child element of a request: its local name in lower case, its raw body (entities not
// decoded) and its decoded body.
struct request_child {
  str name;
  str raw;
  str value;
};
// The child elements of a raw body, in document order. Text between them is passed over.
std::vector<request_child> request_children(str const& body);
// The value of the last child of that (lower-case) name; empty when there is none.
str child_value(std::vector<request_child> const& children, char const* name);
bool has_child(std::vector<request_child> const& children, char const* name);

// The domain a request names (see above); 0 when none.
int request_domain(str const& name);
// The account of an address "user@domain" under the same rule; 0 when none.
int request_account(str const& address);

// An API answer: "<sns:NAME>", the results, "</sns:NAME>", wrapped in the SOAP envelope.
str api_answer(char const* name, str const& results);
// "<Ok>true</Ok>" or "<Ok>false</Ok>".
str ok_element(bool ok);
// A soap-category log line at level 5 (with an extra text, shortened for the log).
void soap_log(int level, str const& text, str const& extra = str());

// ---- Handlers: raw body of the request element -> answer document -----------------------------

str handle_db_index(str const& body);
str handle_db_get(str const& body);
str handle_db_search(str const& body);
str handle_db_set(str const& body);
str handle_get_registrations(str const& body);
str handle_refer_call(str const& body);

str handle_create_extension(str const& body);
str handle_delete_extension(str const& body);
str handle_create_paging(str const& body);
str handle_delete_paging(str const& body);
str handle_set_extension_parameter(str const& body);
str handle_reset_extension_parameter(str const& body);
str handle_add_credit(str const& body);

str handle_create_dialplan(str const& body);
str handle_delete_dialplan(str const& body);
str handle_create_trunk(str const& body);
str handle_delete_trunk(str const& body);
// The first dial plan of the domain with exactly that name; 0 when none.
int find_dial_plan(int domain, str const& name);
// Whether the dial plan has an entry with exactly that pattern (false for 0).
bool dial_plan_has_pattern(int dial_plan_id, str const& pattern);
