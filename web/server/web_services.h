// Services of other subsystems that the web server calls: phone provisioning, the SOAP
// interface, the page templates and forms, presence and voicemail. Those subsystems are built
// later or sit beside this one, so each service is a plain function pointer that its owner
// registers at start-up. Every pointer may stay null; the web server then does the least the
// service asks (documented per hook): no provisioning file is known, no SOAP request is
// served, pages go through the template processor of web/templates, no call starts.
//
// Written once at start-up before the web port accepts anything; only read afterwards.
#pragma once

#include <map>
#include <vector>

#include "core/str.h"

class http_request;
using parameter_map = std::map<str, str>;

// Phone provisioning. The key of the plug-and-play entry whose file-name pattern matches the
// name and allows the scheme ("tftp", "http", "https"); empty when none. Null: none.
extern str (*pnp_file_finder)(str const& name, str const& scheme);
// The phone vendor of a MAC address's first six hex digits; empty when unknown. Null: unknown.
extern str (*mac_vendor_finder)(str const& mac);
// The accounts the phone with this MAC address serves (may bind it). Null: none.
extern std::vector<int> (*mac_binder)(str const& mac);
// The configuration file of an entry for the accounts, with the parameters "ip", "mac",
// "filename"; empty when the entry is unknown. Null: empty.
extern str (*generated_file_writer)(std::vector<int> const& accounts, str const& key,
                                    parameter_map const& parameters);
// True when a User-Agent text is a phone's. Null: false.
extern bool (*provisioning_agent_test)(str const& user_agent);

// The SOAP interface: handles one request document; `code` starts at 200 with empty texts.
// Null: the request is answered 500 "Not Implemented".
extern void (*soap_request_handler)(str const& body, int& code, str& reason, str& answer);

// The form handlers: carry out the form actions of a page and answer. Null: the page is served.
extern void (*form_handler)(http_request& request, str const& page, parameter_map& parameters);
// Splits a multipart/form-data body and hands its fields to the form handler. Null: the page
// is served.
extern void (*multipart_handler)(http_request& request, str const& page, str const& body,
                                 str const& boundary);

// Presence: starts a click-to-dial call from the account's phone to the destination; with
// `prompted` the account first confirms with a key. Null: nothing starts.
extern void (*click_to_dial_starter)(int account, str const& caller, str const& destination,
                                     bool prompted);
// The system services' usage graphs: "performance.bmp", "calls.bmp" (all calls) or
// "registrations.bmp" as BMP bytes. Null: an empty answer.
extern str (*usage_graph_source)(str const& name);
// Voicemail: recounts an account's messages and updates its indicator. Null: nothing.
extern void (*message_waiting_updater)(int account);
