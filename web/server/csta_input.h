// CSTA (ECMA-323) XML documents sent on the web port without HTTP framing: a connection whose
// first non-blank byte is "<" speaks CSTA for its whole life. Each complete top-level element
// is one request, chosen by its local name (any letter case); its handler's answer goes back on
// the connection unchanged, without an HTTP head. An element of any other name (the XML
// declaration among them) gets no answer.
//
// The handlers belong to the SOAP and CSTA interface, which registers them at start-up; until
// then every request is answered with the error serviceNotSupported. Called on the web
// connection thread with pbx_mutex held.
#pragma once

#include "core/str.h"
#include "web/server/connection.h"

// A CSTA request handler: (raw body of the request element, status starting at 200, error
// code and answer starting empty). Sets the status (500 on an error) and leaves the answer
// document in `answer`.
using csta_handler = void (*)(str const& body, int& status, str& error_code, str& answer);

struct csta_request_kind {
  char const* name;
  csta_handler handler;
};
// The 26 request names in the order they are tried; written at start-up only.
extern csta_request_kind csta_requests[];
extern int const csta_request_count;

// Registers the handler of a request name (as written in the table). False for another name.
bool set_csta_handler(char const* name, csta_handler handler);

// Status 500, the error code serviceNotSupported and its plain CSTAErrorCode answer.
void csta_service_not_supported(str const& body, int& status, str& error_code, str& answer);
// GenerateDigits: always the serviceNotSupported answer above.
void csta_generate_digits(str const& body, int& status, str& error_code, str& answer);

// Cuts every complete element off the connection's input and answers it. Incomplete input
// stays for the next read. A peer outside setting soap_trusted_ip, and an element left open
// past 64 KiB, get the connection closed without an answer.
void receive_csta_input(web_connection& connection);
