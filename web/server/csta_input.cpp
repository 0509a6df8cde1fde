/*
 * Serves a web connection that carries bare XML documents instead of HTTP. dispatch_web_input
 * hands over here once the first byte of the input is "<", and receive_csta_input then cuts one
 * element after another off the input. The element's name selects a handler from a table shared by
 * all connections, and the handler's answer goes back on the same connection. Table entries answer
 * "not supported" until set_csta_handler replaces them.
 */
#include "web/server/csta_input.h"

#include <cstring>

#include "bus/bus.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/xml_element.h"

csta_request_kind csta_requests[] = {
    {"AlternateCall", csta_service_not_supported},
    {"AnswerCall", csta_service_not_supported},
    {"ClearConnection", csta_service_not_supported},
    {"ConsultationCall", csta_service_not_supported},
    {"DeflectCall", csta_service_not_supported},
    {"GenerateDigits", csta_generate_digits},
    {"HoldCall", csta_service_not_supported},
    {"MakeCall", csta_service_not_supported},
    {"ReconnectCall", csta_service_not_supported},
    {"RetrieveCall", csta_service_not_supported},
    {"SingleStepTransferCall", csta_service_not_supported},
    {"TransferCall", csta_service_not_supported},
    {"ClearCall", csta_service_not_supported},
    {"DirectedPickup", csta_service_not_supported},
    {"GetMessageWaitingIndicator", csta_service_not_supported},
    {"SetMessageWaitingIndicator", csta_service_not_supported},
    {"GetSpeakerMute", csta_service_not_supported},
    {"SetSpeakerMute", csta_service_not_supported},
    {"GetSpeakerVolume", csta_service_not_supported},
    {"SetSpeakerVolume", csta_service_not_supported},
    {"GetDoNotDisturb", csta_service_not_supported},
    {"SetDoNotDisturb", csta_service_not_supported},
    {"GetForwarding", csta_service_not_supported},
    {"SetForwarding", csta_service_not_supported},
    {"MonitorStart", csta_service_not_supported},
    {"MonitorStop", csta_service_not_supported},
};
int const csta_request_count = int(sizeof csta_requests / sizeof csta_requests[0]);

// The name must match the table exactly, including case, although incoming requests are matched
// without regard to case. An unknown name changes nothing and returns false, since the table
// cannot grow.
bool set_csta_handler(char const* name, csta_handler handler) {
  for (int i = 0; i < csta_request_count; i++)
    if (std::strcmp(csta_requests[i].name, name) == 0) {
      csta_requests[i].handler = handler;
      return true;
    }
  return false;
}

// The exchange does not send digits into a call on a CSTA client's behalf.
void csta_generate_digits(str const& request, int& status, str& error_code, str& answer) {
  csta_service_not_supported(request, status, error_code, answer);
}

void csta_service_not_supported(str const&, int& status, str& error_code, str& answer) {
  status = 500;
  error_code = "serviceNotSupported";
  // ECMA-323 edition 3: the plain error answer.
  answer = str_format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CSTAErrorCode "
      "xmlns=\"http://www.ecma-international.org/standards/ecma-323/csta/ed3\">"
      "<operation>%s</operation></CSTAErrorCode>\r\n",
      error_code);
}

namespace {

csta_handler handler_of(str const& local_name) {
  for (int i = 0; i < csta_request_count; i++)
    if (local_name.equals_nocase_cstr(csta_requests[i].name)) return csta_requests[i].handler;
  return nullptr;
}

// A CSTA request is a few hundred bytes; an element still open after this many is no request.
int32_t const csta_element_limit = 65536;

// Sends no answer. Setting close_after_reply also ends the loop of dispatch_web_input, and
// emptying the input discards any requests still queued behind the refused one.
void close_csta(web_connection& c, char const* why) {
  if (log_enabled(log_web, 4))
    log_message(log_web, 4,
                str_format("CSTA: %S, closing the connection from %s", why,
                           ip_address_text(c.socket.peer_address().address, true)));
  c.input = str();
  c.close_after_reply = true;
}

}  // namespace

void receive_csta_input(web_connection& c) {
  static str const blanks(" \t\r\n");
  // CSTA controls calls: only the programs the SOAP interface trusts may speak it.
  str trusted = get_setting(setting::soap_trusted_ip).trim(blanks);
  // Checked on every call, not just when the connection opens, so a changed setting also applies
  // to clients already connected, from their next input on.
  if (!address_in_list(c.socket.peer_address().address, trusted)) {
    close_csta(c, "request from untrusted IP address");
    return;
  }
  for (;;) {
    c.input = c.input.trim_left(blanks);
    if (c.input.is_empty()) return;
    str element = xml_cut_element(c.input);
    if (element.is_empty()) {  // not complete yet
      // The limit applies only to what is still incomplete: exactly 65536 bytes keep waiting for
      // more input, 65537 close the connection.
      if (c.input.length() > csta_element_limit) close_csta(c, "unfinished element too long");
      return;
    }
    xml_element request(element, 0);
    csta_handler handler = handler_of(xml_local_name(request.name()));
    if (handler == nullptr) {
      if (log_enabled(log_web, 7))
        log_message(log_web, 7, str_format("CSTA: no request %s", request.name()));
      // An unknown request gets no answer, and the elements after it are still served.
      continue;
    }
    int status = 200;
    str error_code, answer;
    handler(request.body(), status, error_code, answer);
    // Only the answer text reaches the client; status and error_code are not sent. A handler that
    // leaves the answer empty therefore stays silent.
    if (!answer.is_empty() && !c.send(answer)) return;
    // After a handler or send has closed the socket, the remaining input must not be processed;
    // dispatch_web_input sees the negative descriptor and returns false.
    if (c.socket.fd() < 0) return;
  }
}
