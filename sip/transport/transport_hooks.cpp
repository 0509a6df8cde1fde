#include "sip/transport/transport_hooks.h"

#include "core/str_format.h"
#include "core/text.h"
#include "crypto/http_digest.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_text.h"
#include "sip/transport/dns_route.h"

void (*travel_forward_hook)(sip_message& message, str const& text) = nullptr;
void (*travel_backward_hook)(sip_message& message) = nullptr;
void (*unacknowledged_answer_hook)(sip_message const& answer) = nullptr;
int (*find_call_port_hook)(str const& call_id, str const& tag) = nullptr;
bool (*registration_known_hook)(str const& call_id) = nullptr;
bool (*answer_challenge_hook)(sip_message const&, sip_message&, std::vector<str> const&,
                              std::vector<str> const&, str const&, str const&, int) = nullptr;
void (*add_to_trusted_hook)(str const& trunk, transport_type transport,
                            ip_port const& address) = nullptr;
void (*finish_trusted_address_hook)(str const& trunk) = nullptr;
void (*trunk_stun_hook)(str const& datagram, ip_port const& source) = nullptr;
void (*route_pending_packet_hook)(int number) = nullptr;
void (*sip_pass_begin_hook)() = nullptr;
void (*sip_pass_end_hook)() = nullptr;
int (*sip_wait_limit_hook)(bool limit_reached) = nullptr;
bool (*unknown_source_hook)(ip_port const& source) = nullptr;
bool (*connection_in_dialog_hook)(str const& key) = nullptr;

// One Authorization value for a "Digest ..." challenge; empty when it is not one we can answer.
static str digest_answer(str const& challenge, sip_message const& request, str const& user,
                         str const& password) {
  str scheme = challenge.word(0, str::lws);
  if (!scheme.equals_nocase_cstr("Digest")) return str();
  str params = challenge.word_rest(1, str::lws);
  str realm = get_param_value(params, "realm", ',');
  str nonce = get_param_value(params, "nonce", ',');
  str algorithm = get_param_value(params, "algorithm", ',');
  if (nonce.is_empty()) return str();
  if (!algorithm.is_empty() && !algorithm.equals_nocase_cstr("MD5")) return str();
  str qop_offer = get_param_value(params, "qop", ',');
  str qop;
  for (int i = 0; !quoted_list_item(qop_offer, i, ',').is_empty(); i++) {
    if (quoted_list_item(qop_offer, i, ',').equals_nocase_cstr("auth")) qop = "auth";
  }
  str uri = request.request_uri.to_text();
  str cnonce = random_text(16);
  str nc = "00000001";
  str response =
      compute_digest_response(nonce, user, realm, password, request.method, uri, qop, nc, cnonce);
  str value = str_format(
      "Digest username=\"%s\",realm=\"%s\",nonce=\"%s\",uri=\"%s\","
      "response=\"%s\",algorithm=MD5",
      user, realm, nonce, uri, response);
  str opaque = get_param_value(params, "opaque", ',');
  if (!opaque.is_empty()) value += str_format(",opaque=\"%s\"", opaque);
  if (!qop.is_empty()) value += str_format(",qop=auth,nc=%s,cnonce=\"%s\"", nc, cnonce);
  return value;
}

bool answer_challenge_digest(sip_message const& /*challenge*/, sip_message& request,
                             std::vector<str> const& www_authenticate,
                             std::vector<str> const& proxy_authenticate, str const& user,
                             str const& password, int /*port_index*/) {
  for (str const& c : www_authenticate) {
    str value = digest_answer(c, request, user, password);
    if (value.is_empty()) continue;
    request.add_header(c_authorization, value);
    return true;
  }
  for (str const& c : proxy_authenticate) {
    str value = digest_answer(c, request, user, password);
    if (value.is_empty()) continue;
    request.add_header(c_proxy_authorization, value);
    return true;
  }
  return false;
}

bool answer_challenge(sip_message const& challenge, sip_message& request,
                      std::vector<str> const& www_authenticate,
                      std::vector<str> const& proxy_authenticate, str const& user,
                      str const& password, int port_index) {
  auto answer = answer_challenge_hook ? answer_challenge_hook : answer_challenge_digest;
  return answer(challenge, request, www_authenticate, proxy_authenticate, user, password,
                port_index);
}

void route_packet(int number) {
  if (route_pending_packet_hook)
    route_pending_packet_hook(number);
  else
    route_pending_packet(number);
}
