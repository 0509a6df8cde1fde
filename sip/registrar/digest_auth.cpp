/*
 * Checks digest credentials on incoming requests and computes them for outgoing ones. As server,
 * challenge_request runs the request's Authorization values through check_authorization and, when
 * none passes, answers 401. A nonce issued there is what a later check looks up, so the caller
 * must pass the same nonce_set for both requests. As client, answer_challenge_for goes through
 * answer_challenge_header, which computes the answer and, for a qop challenge, fills a
 * digest_client_state. next_authorization then carries on that state's nonce count for later
 * requests.
 */
#include "sip/registrar/digest_auth.h"

#include <cstring>
#include <utility>

#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/version.h"
#include "core/text.h"
#include "crypto/http_digest.h"
#include "net/access_list.h"
#include "sip/registrar/trunk.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_text.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/server_lock.h"
#include "core/setting_values.h"

// A const object at namespace scope is local to its file by default; the extern declarations in
// the included header give these constants external linkage. The comma is part of each later
// piece, so pieces are joined without a separator and the realm piece, which also holds the scheme
// word, must come first.
str const c_digest_realm("Digest realm=");
str const c_digest_nonce(",nonce=");
str const c_digest_algorithm(",algorithm=MD5");
str const c_digest_response(",response=");
str const c_digest_username(",username=");
str const c_digest_uri(",uri=");
str const c_digest_domain(",domain=");
str const c_digest_qop(",qop=");
str const c_digest_nc(",nc=");
str const c_digest_cnonce(",cnonce=");
str const c_digest_opaque(",opaque=");
str const c_digest_first_nc("00000001");

namespace {

bool is_lws_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Each random byte gives one digit from its low four bits. As 256 is a multiple of 16, all digits
// stay equally likely; 32 digits carry 128 random bits and 8 digits carry 32.
str random_hex(int count) {
  static char const digits[] = "0123456789abcdef";
  str bytes = random_bytes(count);
  str out(nullptr, count);
  char* w = out.writable_data();
  for (int i = 0; i < count; i++) w[i] = digits[bytes[i] & 15];
  return out;
}

// The answer text of step 5 of the client side: realm, nonce, response, username, uri, then
// qop, nc and cnonce when a qop is used, the opaque value when there is one, the algorithm.
str authorization_text(str const& realm, str const& nonce, str const& response, str const& username,
                       str const& uri, str const& qop, str const& nc, str const& cnonce,
                       str const& opaque) {
  str out = c_digest_realm;
  out += quote_string(realm);
  out += c_digest_nonce;
  out += quote_string(nonce);
  out += c_digest_response;
  out += quote_string(response);
  out += c_digest_username;
  out += quote_string(username);
  out += c_digest_uri;
  out += quote_string(uri);
  // An empty qop leaves out nc and cnonce as well, whatever the caller passed for them. RFC 2617
  // has qop and nc written without quotes in this header, while cnonce is quoted.
  if (!qop.is_empty()) {
    out += c_digest_qop;
    out += qop;
    out += c_digest_nc;
    out += nc;
    out += c_digest_cnonce;
    out += quote_string(cnonce);
  }
  if (!opaque.is_empty()) {
    out += c_digest_opaque;
    out += quote_string(opaque);
  }
  out += c_digest_algorithm;
  return out;
}

// RFC 2617 3.2.2: nc is the count as 8 hexadecimal digits.
str nonce_count_text(int32_t count) {
  static char const digits[] = "0123456789abcdef";
  char text[8];
  uint32_t value = static_cast<uint32_t>(count);
  // Fills the text from the right, one hexadecimal digit per four bits: 26 puts 'a' at position 7,
  // '1' at position 6 and zeros in the rest, giving "0000001a".
  for (int i = 7; i >= 0; i--, value >>= 4) text[i] = digits[value & 15];
  return str(text, 8);
}

// Gives the record away by move, so the caller must not read it afterwards.
void send_answer(sip_message& response) { send_packet(std::move(response)); }

}  // namespace

void send_answer_to(sip_message const& request, answer_fields& answer) {
  // True means the answer has already gone out, so building the record as well would answer the
  // request twice.
  if (send_kept_answer(request, answer)) return;
  sip_message record(answer.status, answer.reason, request);
  if (answer.contact) record.contact = answer_contacts(answer);
  record.expires = answer.expires;
  // The headers are read through the pointer in answer, so the caller's array has to stay alive
  // until this function returns.
  for (int i = 0; i < answer.header_count; i++)
    record.add_header(answer.headers[i].first, answer.headers[i].second);
  send_packet(std::move(record));
}

str new_digest_nonce() { return random_hex(32); }
str new_digest_cnonce() { return random_hex(8); }

str exchange_user_agent() {
  // Made again only when the setting's text changes; each thread keeps its own copy.
  thread_local str setting_text;
  thread_local str agent;
  str const current = get_setting(setting::app_user_agent);
  // The empty test covers the first call in a thread, when an empty setting would otherwise equal
  // the fresh setting_text and leave the agent without its version.
  if (agent.is_empty() || current != setting_text) {
    setting_text = current;
    agent = current + "/" + velmora_version;
  }
  return agent;
}

bool reject_untrusted_source(sip_message const& request, str const& trusted) {
  str list = trusted.trim(str::lws);
  // A blank list means no restriction, so this test has to come before the lookup.
  if (list.is_empty()) return false;
  if (address_in_list(request.source.address, list)) return false;
  sip_message answer(403, c_forbidden, request);
  answer.add_header(c_user_agent, exchange_user_agent());
  send_answer(answer);
  return true;
}

bool check_authorization(str const& value, str const& method, str const& uri, str const& realm,
                         str const& username, str const& password, nonce_set& nonces,
                         bool& nonce_known) {
  // The scheme word is not compared: some phones write "digest". The parameters follow it
  // and the blanks after it.
  char const* const text = value.peek();
  // Skips leading blanks, the scheme word and the blanks behind it. For "Digest  username=..."
  // with two blanks, from ends at 8, the start of the first parameter.
  int32_t const length = value.length();
  int32_t from = 0;
  while (from < length && is_lws_char(text[from])) from++;
  while (from < length && !is_lws_char(text[from])) from++;
  while (from < length && is_lws_char(text[from])) from++;
  str found[4];
  // The order of the names fixes the meaning of found[0] to found[3] below; change both together.
  str const* const names[4] = {&c_response, &c_nonce, &c_username, &c_uri};
  get_param_values_after(value, from, ',', names, found, 4);
  str const& response = found[0];
  str const& nonce = found[1];
  str const& user = found[2];
  str& digest_uri = found[3];
  // A header without a uri parameter is checked against the Request-URI text given by the caller.
  if (digest_uri.is_empty()) digest_uri = uri;
  // Returns before the nonce lookup, so a foreign user name costs the nonce no failure and leaves
  // nonce_known as it was.
  if (!user.is_empty() && user != username) return false;
  auto it = nonce.is_empty() ? nonces.end() : nonces.find(nonce);
  nonce_known = it != nonces.end();
  if (!nonce_known) return false;
  // The three empty arguments are qop, nc and cnonce: challenge_request offers no qop, so the
  // expected response takes the form without them.
  str expected = compute_digest_response(nonce, username, realm, password, method, digest_uri,
                                         str(), str(), str());
  if (expected == response) {
    // A nonce works for one success only; the same header sent again no longer finds it and leads
    // to a new challenge.
    nonces.erase(it);
    return true;
  }
  // The third wrong response removes the nonce. nonce_known stays true for that call, so the
  // request still gets the warning; a fourth try with the nonce finds nothing and is challenged
  // afresh.
  if (++it->second >= max_nonce_failures) nonces.erase(it);
  return false;
}

bool challenge_request(sip_message const& request, nonce_set& nonces, str const& realm,
                       str const& username, str const& password, bool* passed) {
  // Set before the first return, so the caller reads a definite value on every path.
  if (passed) *passed = false;
  if (password.is_empty()) return false;
  // Tested before any Authorization header is looked at, so even a correct password does not get
  // through while the account is refused.
  if (account_refused(rtimestamp::current(), request.source.address, username)) {
    // Refused after repeated failures from an address that other phones register from: the
    // account alone is shut out, and its phone is told so instead of being challenged again.
    std::pair<str, str> refused_headers[1] = {{c_user_agent, exchange_user_agent()}};
    answer_fields refusal;
    refusal.status = 403;
    refusal.reason = c_forbidden;
    refusal.headers = refused_headers;
    refusal.header_count = 1;
    send_answer_to(request, refusal);
    return true;
  }
  bool nonce_known = false;
  str uri = request.request_uri.to_text();
  // One passing value is enough. nonce_known keeps the result of the last value that reached the
  // nonce lookup, and that decides below between warning and new challenge.
  for (str const& value : request.get_headers(c_authorization, str())) {
    if (check_authorization(value, request.method, uri, realm, username, password, nonces,
                            nonce_known)) {
      if (passed) *passed = true;
      return false;
    }
  }
  std::pair<str, str> headers[2] = {{c_user_agent, exchange_user_agent()}, {}};
  if (nonce_known) {
    // For a realm "office" the header value is "399 office Password does not match". No nonce is
    // issued on this path, so wrong responses do not make the set grow.
    headers[1] = {c_warning, str_format("399 %s Password does not match", realm)};
  } else {
    while (static_cast<int>(nonces.size()) > max_challenge_nonces) nonces.erase(nonces.begin());
    str nonce = new_digest_nonce();
    // Trimming comes before this insertion, so the new nonce cannot be the one dropped. The set
    // may therefore hold 257 entries afterwards, one more than max_challenge_nonces.
    nonces.emplace(nonce, 0);
    // The pieces written into one block, measured first, the quoted ones in place.
    str const* const plain[] = {&c_digest_realm, &c_digest_nonce, &c_digest_domain,
                                &c_digest_algorithm};
    str const* const quoted[] = {&realm, &nonce, &uri};
    // The block is allocated at exactly this size, so quoted_string_length must count what
    // write_quoted_string writes, escapes included. A piece added to the copying loop must be
    // added to this sum too.
    int32_t total = 0;
    for (str const* piece : plain) total += piece->length();
    for (str const* piece : quoted) total += quoted_string_length(*piece);
    str challenge(nullptr, total);
    char* w = challenge.writable_data();
    // Four plain pieces alternate with three quoted ones: realm, nonce and domain each get their
    // value, and the algorithm piece ends the text without one, hence the test i < 3.
    for (int i = 0; i < 4; i++) {
      str const& piece = *plain[i];
      if (piece.length() > 0) std::memcpy(w, piece.peek(), size_t(piece.length()));
      w += piece.length();
      if (i < 3) w = write_quoted_string(w, *quoted[i]);
    }
    headers[1] = {c_www_authenticate, challenge};
  }
  answer_fields answer;
  answer.status = 401;
  answer.reason = c_authentication_required;
  answer.headers = headers;
  answer.header_count = 2;
  send_answer_to(request, answer);
  return true;
}

// Assigning a fresh object resets every field, including ones added later; the empty qop then
// makes next_authorization return nothing.
void digest_client_state::clear() { *this = digest_client_state(); }

void digest_client_state::take_next_nonce(str const& next_nonce) {
  // An unchanged nonce must keep its count: starting again would repeat count values already sent
  // with it, which a server may take for a replay.
  if (next_nonce.is_empty() || next_nonce == nonce) return;
  nonce = next_nonce;
  nonce_count = 0;
}

str digest_client_state::next_authorization(str const& method, str const& uri) {
  if (qop.is_empty()) return str();
  // Counts before use. answer_challenge_header stores 1 for the answer it sends itself, so the
  // next request carries "00000002"; after take_next_nonce the count goes from 0 to "00000001".
  // Each call uses up a number, so call it once per request sent.
  nonce_count++;
  str nc = nonce_count_text(nonce_count);
  str cnonce = new_digest_cnonce();
  str response =
      compute_digest_response(nonce, username, realm, password, method, uri, qop, nc, cnonce);
  return authorization_text(realm, nonce, response, username, uri, qop, nc, cnonce, opaque);
}

str answer_challenge_header(str const& header_name, str const& call_id,
                            std::vector<str> const& challenges, str const& default_realm,
                            str const& method, str const& uri, str const& username,
                            str const& password, digest_client_state* port_state) {
  assert_locked(srv_run_mutex, "answer_challenge_header");
  str const* chosen = nullptr;
  for (str const& c : challenges) {
    // The scheme is compared without regard to case, and challenges of other schemes are passed
    // over. chosen points into the caller's vector, so nothing is copied.
    if (c.trim(str::lws).word(0, str::lws).equals_nocase(c_digest)) {
      chosen = &c;
      break;
    }
  }
  if (!chosen) return str();
  str params = chosen->trim(str::lws).word_rest(1, str::lws);
  str nonce = get_param_value(params, c_nonce, ',');
  // RFC 2617 3.2.1: the nonce is required; an answer without one proves nothing and would only
  // be refused again.
  if (nonce.is_empty()) {
    if (log_enabled(log_sip, 4))
      log_message(log_sip, 4, str_format("Digest: challenge without nonce for %s", call_id));
    return str();
  }
  str realm = get_param_value(params, c_realm, ',');
  str qop_offer = get_param_value(params, c_qop, ',');
  str opaque = get_param_value(params, c_opaque, ',');
  if (realm.is_empty()) realm = default_realm;
  str qop, nc, cnonce;
  // Looks for "auth" among the offered values: "auth-int,auth" matches at i = 1. An empty item
  // ends the search, and without a match the answer is computed without qop, nc and cnonce.
  for (int i = 0;; i++) {
    str token = quoted_list_item(qop_offer, i, ',');
    if (token.is_empty()) break;
    if (token == c_auth) {
      qop = c_auth;
      nc = c_digest_first_nc;
      cnonce = new_digest_cnonce();
      break;
    }
  }
  // Only a qop answer is worth keeping, because next_authorization needs a qop. For a challenge
  // without one, port_state and the trunk keep what they held.
  if (!qop.is_empty()) {
    digest_client_state state;
    state.qop = qop;
    // Must agree with c_digest_first_nc, the count sent in this answer.
    state.nonce_count = 1;
    state.realm = realm;
    state.nonce = nonce;
    state.username = username;
    state.password = password;
    state.opaque = opaque;
    state.header = header_name;
    if (port_state) *port_state = state;
    if (method == m_register) {
      // The variable hides the type of the same name from here on, but name lookup before "::"
      // ignores variables, so the call still reaches the type's function.
      auto trunk = trunk::find_from_index(trunk::index_callid, call_id);
      if (trunk != srvtrunks.end()) trunk->second.auth = state;
    }
  }
  str response =
      compute_digest_response(nonce, username, realm, password, method, uri, qop, nc, cnonce);
  return authorization_text(realm, nonce, response, username, uri, qop, nc, cnonce, opaque);
}

bool answer_challenge_for(sip_message& request, std::vector<str> const& www_authenticate,
                          std::vector<str> const& proxy_authenticate, str const& username,
                          str const& password, digest_client_state* port_state) {
  str realm = request.from.uri().host();
  str uri = request.request_uri.to_text();
  str value = answer_challenge_header(c_authorization, request.call_id, www_authenticate, realm,
                                      request.method, uri, username, password, port_state);
  if (!value.is_empty()) {
    request.add_header(c_authorization, value);
    return true;
  }
  // Reached only when no WWW-Authenticate challenge could be answered. In that case the first call
  // returned before storing anything, so port_state can only be filled by this one.
  value = answer_challenge_header(c_proxy_authorization, request.call_id, proxy_authenticate, realm,
                                  request.method, uri, username, password, port_state);
  if (value.is_empty()) return false;
  request.add_header(c_proxy_authorization, value);
  return true;
}
