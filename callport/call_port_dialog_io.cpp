/*
 * Hands a call port's message work to the port's own methods and reads its SDP through the
 * optional `call_port_sdp_media` hooks. An SDP query fills a local `call_port_sdp_state` by port
 * index and then tests the pointer it needs, so a missing hook, a port without state and a null
 * pointer end in the same fallback. Only the BYE answer and the redirect do message or routing
 * work of their own here.
 */
#include "callport/call_port_dialog_io.h"

#include <utility>

#include "callport/call_port_requests.h"
#include "callport/call_port_sdp.h"
#include "sip/transport/pending_packet.h"

namespace {

// The media half's SDP state of the port; false when it has none.
bool sdp_state(call_port const& port, call_port_sdp_state& out) {
  // The hook is tested before the call because it may be unset. After false, `out` must not be
  // read, so callers test this first and rely on short-circuiting.
  return call_port_sdp_media.state && call_port_sdp_media.state(port.index, out);
}

}  // namespace

void dialog_send_response(call_port& port, int code, str const& reason) {
  port.send_response(code, reason);
}

void dialog_answer_request(call_port& port, int code, str const& reason, uint32_t cseq,
                           str const& method, str const& header, str const& value) {
  port.answer_request(code, reason, cseq, method, header, value);
}

// The answer is built from `bye` itself, so it does not depend on what the port keeps in
// `last_request`.
void dialog_answer_bye(call_port& port, sip_message const& bye) {
  sip_message response(200, "Ok", bye);
  port.set_response_contact(response);
  response.add_header("User-Agent", port_user_agent());
  port.add_rtp_statistics(response);
  // The response is moved away here, so every header has to be added before this call.
  send_packet(std::move(response));
  // With nothing kept, a later dialog_answer_request cannot answer this BYE a second time.
  port.last_request.clear();
}

void dialog_answer_update(call_port& port, sip_message const& update) { port.answer_update(update); }
void dialog_answer_options(call_port& port, sip_message const& r) { port.answer_options(r); }
void dialog_answer_notify(call_port& port, sip_message const& r) { port.answer_notify(r); }

sip_message dialog_new_request(call_port& port, str const& method) {
  return port.new_request(method);
}
void dialog_send_request(call_port& port, sip_message& request) { port.send_request(request); }
void dialog_send_invite(call_port& port) { port.send_invite(); }
void dialog_send_update(call_port& port) { port.send_update(); }
void dialog_send_ack(call_port& port, str const& far_tag) { port.send_ack(far_tag); }
void dialog_send_ack_failure(call_port& port, str const& far_tag) {
  port.send_ack_failure(far_tag);
}
void dialog_send_cancel(call_port& port) { port.send_cancel(); }
void dialog_send_prack(call_port& port, str const& far_tag, str const& rack) {
  port.send_prack(far_tag, rack);
}
void dialog_send_bye(call_port& port, str const& far_tag) { port.send_bye(far_tag); }
void dialog_send_aoc(call_port& port, str const& aoc) { port.send_aoc(aoc); }
void dialog_send_identity_update(call_port& port, str const& from, str const& to, bool only) {
  port.send_identity_update(from, to, only);
}
void dialog_set_from_to(call_port& port, str const& from, str const& to) {
  port.set_from_to(from, to);
}
void dialog_request_finished(call_port& port) { port.request_finished(); }
bool dialog_is_own_request(call_port const& port, sip_message const& request) {
  return port.is_own_request(request);
}

void dialog_learn_capabilities(call_port& port, sip_message const& message) {
  port.learn_capabilities(message);
}
// Admission of an incoming INVITE uses the same `learn_route_set`, so a change there affects both
// call directions.
void dialog_learn_response_route(call_port& port, sip_message const& response) {
  port.learn_route_set(response);
}
void dialog_log_route_set(call_port& port, str const& far_tag) { port.log_route_set(far_tag); }
void dialog_set_outbound_proxy(call_port& port, str const& request_uri, str const& proxy,
                               str const& registration) {
  port.set_outbound_proxy(request_uri, proxy, registration);
}
bool dialog_has_targets(call_port const& port) { return port.has_targets(); }

void dialog_redirect_target(call_port& port, name_addr const& contact) {
  // A reference, so the edits below change the port's own entry and not a copy.
  route_target& target = port.targets[str()];
  target.fixed = false;
  // Without the clear, the old hops would stay ahead of the new contact. Only the contact's URI is
  // carried over.
  target.route.clear();
  target.route.push_back(name_addr(contact.uri()));
}

void dialog_take_message_sdp(call_port& port, sip_message const& message) {
  (void)port.take_message_sdp(message);
}
void dialog_renegotiate(call_port& port) { port.renegotiate(); }

bool dialog_shared_codecs(call_port& port) {
  // Must run before the check below, which reads the list this hook refreshes.
  if (call_port_sdp_media.shared_codecs) call_port_sdp_media.shared_codecs(port.index);
  return dialog_has_codecs(port);
}

bool dialog_has_codecs(call_port const& port) {
  call_port_sdp_state media;
  // Without a media half nothing is negotiated, and nothing is refused for it either.
  if (!sdp_state(port, media) || !media.codecs) return true;
  // A null `codecs` has already returned true; a list that is present but empty gives false.
  return !media.codecs->empty();
}

void dialog_write_sdp_media(call_port& port) {
  if (call_port_sdp_media.write_sdp_media) call_port_sdp_media.write_sdp_media(port.index);
}

str dialog_remote_direction(call_port const& port) {
  call_port_sdp_state media;
  // "sendrecv" is also what SDP assumes when no direction attribute is given.
  if (!sdp_state(port, media) || !media.remote_sdp) return "sendrecv";
  return media.remote_sdp->get_audio_direction();
}

void dialog_reset_local_direction(call_port& port) {
  call_port_sdp_state media;
  // `media` is local, but `local_sdp` points to the SDP itself, so the change outlives this call.
  if (sdp_state(port, media) && media.local_sdp) media.local_sdp->set_audio_direction("sendrecv");
}

bool dialog_srtp_key_missing(call_port const& port) {
  call_port_sdp_state media;
  // A port that is not `secure` never reports a missing key, and neither does a null pointer: only
  // a key that is present but empty does.
  if (!port.secure || !sdp_state(port, media) || !media.remote_srtp_key) return false;
  return media.remote_srtp_key->is_empty();
}

bool dialog_in_passthrough(call_port const& port) { return port.passthrough_sdp_mode != 0; }

int dialog_chosen_codec(call_port const& port) {
  call_port_sdp_state media;
  // A stored codec 0 is returned as 0, so callers must compare with -1 and not test for zero.
  return sdp_state(port, media) && media.codec ? *media.codec : -1;
}

std::vector<int> dialog_connected_ports(call_port const& port) {
  call_port_sdp_state media;
  if (!sdp_state(port, media) || !media.connected_ports) return {};
  // Returns a copy, so a caller can loop over it while the port's connections change.
  return std::vector<int>(media.connected_ports->begin(), media.connected_ports->end());
}
