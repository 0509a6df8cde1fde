// The server half's SIP trunks: one `trunk` record per trunk the control half has set up, the
// map `srvtrunks` that owns them, the indexes by line value and by Call-ID, and the handlers of
// the bus commands SetupTrunk, DeleteTrunk and ReregisterTrunk.
//
// The control half owns the trunks table and tells the server half about each row only through
// those commands. Timers and callbacks of a trunk carry its name and look it up again when they
// run, so a trunk deleted meanwhile is simply not found.
//
// Everything here runs under srv_run_mutex except trunk_count, which takes it itself.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "core/str.h"
#include "core/timer.h"
#include "net/ip_port.h"
#include "sip/registrar/digest_auth.h"
#include "sip/syntax/sip_message.h"
#include "sip/syntax/transport_type.h"

class trunk;
// Trunks by name, in `str` order. Owns every trunk. Guarded by srv_run_mutex.
extern std::map<str, trunk> srvtrunks;
using trunk_iterator = std::map<str, trunk>::iterator;

class trunk {
public:
  // Line value to trunk name, and Call-ID of the trunk's REGISTER to trunk name. Entries are
  // made once per trunk object and removed only by DeleteTrunk. Guarded by srv_run_mutex.
  static std::map<str, str> index_hash;
  static std::map<str, str> index_callid;

  // The trunk the index maps `key` to; srvtrunks.end() when the key or the trunk is gone.
  [[nodiscard]] static trunk_iterator find_from_index(std::map<str, str> const& index,
                                                      str const& key);

  // Gives the trunk its Call-ID (8 random characters and "@pbx"), its line value (the first 8
  // hex digits of the MD5 of its name), their index entries, its CSeq record and its REGISTER
  // From tag, once.
  void ensure_call_id();
  // The server-side digest check of a request that came from this trunk (a MESSAGE): the realm
  // is the host of the Request-URI. True when a 401 was sent.
  [[nodiscard]] bool authenticate(sip_message const& request, bool* passed = nullptr);
  // The Authorization value for the trunk's next REGISTER; empty without challenge state.
  [[nodiscard]] str next_authorization(str const& method, str const& uri) {
    return auth.next_authorization(method, uri);
  }

  str name;        // key in srvtrunks: the row id of the control half's trunks table
  str trunk_name;  // the administrator's name, for log lines
  str line;        // first 8 hex digits of md5(name); the Contact's "line" parameter
  str display_name;
  str account;    // user part of the registered address; empty: the trunk does not register
  str registrar;  // host[:port] of the registrar
  str username;   // authentication user (the account when not given)
  str password;
  str stun_server;
  str expires;  // registration time asked for, seconds as text
  str icid_value;
  str domain;     // first word of Domains
  str direction;  // "o": outbound only, left out of identification
  str proxy_require;
  bool ring180 = false;
  str outbound_proxy;
  str uuid;
  std::set<str> domains;
  std::set<str> dids;
  str country_code;
  str area_code;
  bool rfc_rtp = false;
  bool analog_trunk = false;
  bool dtmf = false;
  int32_t request_timeout = 0;
  bool use_instance = true;
  nonce_set challenge_nonces;  // nonces of challenges to requests from the trunk
  bool traversal_option = false;
  digest_client_state auth;  // the last qop "auth" challenge answered for the trunk's Call-ID
  str call_id;               // of the trunk's REGISTER and DISCOVER requests
  str from_tag;              // the REGISTER's From tag, taken once
  ip_port public_address;    // what a STUN server saw; empty when none
  timeout refresh_timer;
  sip_message register_message;
  str stun_request;
  timeout stun_timer;
  ip_port stun_address;
  int32_t stun_retries = 0;
  int32_t keepalive_interval = 0;
  timeout keepalive_timer;
  int32_t keepalive_mode = 0;  // 0 none, 2 STUN Binding Request, 3 CRLF
  std::set<str> addresses;     // sources of the trunk's requests: "transport:address:port"
  transport_type outbound_transport;
  ip_port outbound_address;
  str outbound_socket;
  std::set<str> trusted_addresses;
};

// Bus command handlers (server side), given the body of the command element.
void soap_setup_trunk(str const& body);
void soap_delete_trunk(str const& body);
void soap_reregister_trunk(str const& body);

// The number of trunks, for the statistics page. Called by the control half with pbx_mutex
// held; takes srv_run_mutex for the count.
[[nodiscard]] int trunk_count();

// Starts a trunk after SetupTrunk or ReregisterTrunk: registration when it has an account,
// else address discovery. The registration machinery fills this in; until then (null) the
// trunk only logs that it was started. Called with srv_run_mutex held.
extern void (*trunk_start_hook)(trunk& t);
void start_trunk(trunk& t);

// A fresh random From tag for a trunk's REGISTER (decimal text of one random number).
[[nodiscard]] str new_trunk_from_tag();

// The trunk an incoming request comes from; empty when none. Matches the Request-URI's "line"
// parameter against the trunks' line values; the matching by source address, domain, user and
// DID is still to come.
[[nodiscard]] str find_trunk(sip_message const& request);

// The handler of a response to a trunk's REGISTER; null until trunk registration exists (the
// response is then dropped). Called with srv_run_mutex held.
extern void (*trunk_register_response_hook)(trunk& t, sip_message& response);

// Plugs the trunk command handlers into the bus's server-side table (start-up).
void trunk_register();
