// SIP digest access authentication (RFC 2617, MD5) in both roles.
//
// Server side: a record that authenticates requests (a registration, a publisher, a trunk, a
// call port) holds a realm, a user name, a password and the nonces it has issued; the
// functions here check a request's Authorization headers against them and otherwise answer
// 401 with a fresh nonce. Client side: the exchange answers 401 and 407 challenges to its own
// requests, and a dialog or trunk that answered a qop "auth" challenge keeps the challenge in a
// `digest_client_state` so that its later requests carry credentials at once.
//
// Everything here runs in the server half with srv_run_mutex held (SIP thread, SIP timer
// thread, SIP connection threads). Nonces and client nonces come from getrandom.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/str.h"
#include "sip/syntax/sip_message.h"

// The header words every digest header the exchange writes is built from.
extern str const c_digest_realm;      // "Digest realm="
extern str const c_digest_nonce;      // ",nonce="
extern str const c_digest_algorithm;  // ",algorithm=MD5"
extern str const c_digest_response;   // ",response="
extern str const c_digest_username;   // ",username="
extern str const c_digest_uri;        // ",uri="
extern str const c_digest_domain;     // ",domain="
extern str const c_digest_qop;        // ",qop="
extern str const c_digest_nc;         // ",nc="
extern str const c_digest_cnonce;     // ",cnonce="
extern str const c_digest_opaque;     // ",opaque="
extern str const c_digest_first_nc;   // "00000001"

// The nonces a record has issued, each with the number of failed checks made with it. A nonce
// leaves the set when it is used successfully, after `max_nonce_failures` wrong responses (so
// one challenge does not allow unlimited password guessing), or when the set is trimmed.
using nonce_set = std::map<str, int32_t>;
// Largest set before a new challenge: the smallest nonces in text order are dropped first.
constexpr int max_challenge_nonces = 256;
constexpr int32_t max_nonce_failures = 3;

// A new server nonce: 32 lower-case hex digits. A client nonce: 8.
[[nodiscard]] str new_digest_nonce();
[[nodiscard]] str new_digest_cnonce();

// "User-Agent" value of the exchange's own answers: setting app_user_agent and "/" and the version
// (core/version.h).
[[nodiscard]] str exchange_user_agent();

// ---- Server side ---------------------------------------------------------------------------
// Each returns true when it has sent a final response and the request must go no further.

// 403 "Forbidden" when `trusted` (addresses and networks separated by white space) is not
// empty and the request's IPv4 source is not in it.
[[nodiscard]] bool reject_untrusted_source(sip_message const& request, str const& trusted);

// One Authorization value. True when it proves knowledge of the password with a nonce of the
// set; the nonce is then removed. `nonce_known` is set when the check reached the nonce
// lookup: true when the nonce was in the set (a wrong response then counts against it).
[[nodiscard]] bool check_authorization(str const& value, str const& method, str const& uri,
                                       str const& realm, str const& username, str const& password,
                                       nonce_set& nonces, bool& nonce_known);

// Sends the final answer to `request` given by `answer`: straight from the request's fields
// when it goes once over UDP (send_kept_answer), else as the record
// sip_message(status, reason, request) with the answer's contacts, Expires and headers.
// Caller holds srv_run_mutex.
void send_answer_to(sip_message const& request, answer_fields& answer);

// Accepts the request (false) when the password is empty or an Authorization header passes;
// otherwise answers 401: with a Warning "399 <realm> Password does not match" and no new
// challenge when a known nonce carried a wrong response, else with a new nonce in a
// WWW-Authenticate header. `passed` tells the caller whether credentials were checked and
// accepted (false for an empty password), so that only a real success clears the source's
// failure record in the access list.
[[nodiscard]] bool challenge_request(sip_message const& request, nonce_set& nonces,
                                     str const& realm, str const& username, str const& password,
                                     bool* passed = nullptr);

// ---- Client side ---------------------------------------------------------------------------

// The last qop "auth" challenge a dialog or trunk answered. Empty `qop`: no state.
struct digest_client_state {
  str qop;                  // "auth" once such a challenge was answered
  int32_t nonce_count = 0;  // nonce count used last
  str realm;
  str nonce;
  str username;
  str password;
  str opaque;
  str header;  // "Authorization" or "Proxy-Authorization"

  void clear();
  // A nextnonce from an Authentication-Info header (RFC 2617 3.2.3): the next request uses it
  // with the nonce count starting again at 1.
  void take_next_nonce(str const& next_nonce);
  // The Authorization value for the next request (method, Request-URI text), counting the
  // nonce count up; empty when there is no state.
  [[nodiscard]] str next_authorization(str const& method, str const& uri);
};

// The Authorization (or Proxy-Authorization) value answering the first Digest challenge of
// `challenges`; empty when none is one. When the challenge offers qop "auth" the answer uses
// it, and the state is stored in `port_state` (when given) and, for a REGISTER, in the trunk
// whose Call-ID it is.
[[nodiscard]] str answer_challenge_header(str const& header_name, str const& call_id,
                                          std::vector<str> const& challenges,
                                          str const& default_realm, str const& method,
                                          str const& uri, str const& username, str const& password,
                                          digest_client_state* port_state);

// Adds an answer to `request` (a copy of the challenged request without credentials), first
// to a WWW-Authenticate challenge as Authorization, else to a Proxy-Authenticate challenge as
// Proxy-Authorization. True when a header was added. The default realm is the host of the
// From URI.
[[nodiscard]] bool answer_challenge_for(sip_message& request,
                                        std::vector<str> const& www_authenticate,
                                        std::vector<str> const& proxy_authenticate,
                                        str const& username, str const& password,
                                        digest_client_state* port_state);
