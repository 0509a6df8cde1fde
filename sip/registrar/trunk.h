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
#include "sip/syntax/name_addr.h"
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

  // Gives the trunk its Call-ID (8 random characters and "@pbx"), its line value, their index
  // entries, its CSeq record and its REGISTER From tag, once. The line value lets a provider's
  // request through from any address, so it is a secret: 16 hex digits of the SHA-256 of the
  // trunk's UUID (random, stored with the trunk row, so it survives restarts and the provider's
  // binding stays one); for a trunk without a UUID (an imported one) the HMAC of its name under
  // the installation's `trunk_line_key`, or random while there is no key. Never the bare name.
  void ensure_call_id();

  // ---- Registration, keep-alive and address discovery (trunk_registration.cpp) ------------
  // Starts a registering trunk: identity, public address cleared, STUN when a server is set,
  // then address discovery and REGISTER.
  void restart();
  // Resolves the outbound proxy into `trusted_addresses` (a DISCOVER that never reaches the
  // wire); its end sends the REGISTER when the trunk has an account.
  void discover_addresses();
  // The address of record: display name, sip:account@registrar-host[:port].
  [[nodiscard]] name_addr registrar_name_addr() const;
  void send_register();
  // A response to the trunk's REGISTER (not 100): learns the connection, the refresh and the
  // keep-alive, reports TrunkStatus and arms the refresh or the 60-second retry.
  void on_register_response(sip_message const& response);
  // Looks for the firewall-traversal option tag in the Supported headers.
  void check_supported(sip_message const& response);

  // ---- STUN (trunk_stun.cpp) ---------------------------------------------------------------
  // Resolves `stun_server` (SRV "_stun._udp.", then A) and sends the Binding Request; ends with
  // the address discovery in every case.
  void stun_lookup();
  void send_stun_request(ip_port const& server);
  // A datagram whose transaction id is that of `stun_request`.
  void on_stun_answer(str const& datagram);
  // The server-side digest check of a request that came from this trunk (a MESSAGE): the realm
  // is the host of the Request-URI. True when a 401 was sent.
  [[nodiscard]] bool authenticate(sip_message const& request, bool* passed = nullptr);
  // The Authorization value for the trunk's next REGISTER; empty without challenge state.
  [[nodiscard]] str next_authorization(str const& method, str const& uri) {
    return auth.next_authorization(method, uri);
  }

  str name;        // key in srvtrunks: the row id of the control half's trunks table
  str trunk_name;  // the administrator's name, for log lines
  str line;        // secret value of the Contact's "line" parameter (see ensure_call_id)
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
  // The Min-Expires of the registrar's last 423 (RFC 3261 10.2.8), asked for instead of
  // `expires` until the trunk is started again; 0 when none.
  int32_t min_expires = 0;
  int32_t too_brief_retries = 0;  // 423s answered at once since the last final outcome
  // The CSeq number of the last REGISTER sent; answers to lower numbers are ignored.
  uint32_t register_cseq = 0;
};

// Bus command handlers (server side), given the body of the command element.
void soap_setup_trunk(str const& body);
void soap_delete_trunk(str const& body);
void soap_reregister_trunk(str const& body);

// The number of trunks, for the statistics page. Called by the control half with pbx_mutex
// held; takes srv_run_mutex for the count.
[[nodiscard]] int trunk_count();

// Starts a trunk after SetupTrunk or ReregisterTrunk: registration when it has an account,
// else address discovery. Called with srv_run_mutex held. `trunk_start_hook` is a test seam, not
// an upward hook: tests may replace the start; null means the start described here.
extern void (*trunk_start_hook)(trunk& t);
void start_trunk(trunk& t);

// Transport and timer callbacks; each carries the trunk's name and does nothing when the
// trunk is gone. All with srv_run_mutex held.
// One destination of the trunk's DISCOVER (direct route step).
void add_to_trusted(str const& name, transport_type transport, ip_port const& address);
// The DISCOVER's routing has ended: `addresses` takes what was collected; REGISTER follows.
void finish_trusted_address(str const& name);
// refresh_timer: discovery and REGISTER again.
void trunk_refresh_procedure(str const& name);
// keepalive_timer.
void send_keep_alive(str const& name);
// stun_timer, and the DNS callback of the STUN lookup.
void resend_stun(str const& name);
void send_stun_callback(str const& name);
// A STUN datagram received on a SIP UDP socket: offered to every trunk whose last request has
// the datagram's transaction id.
void trunk_stun_datagram(str const& datagram, ip_port const& source);

// Refresh, retry and keep-alive delays as the trunk code arms them (seconds).
constexpr int trunk_retry_seconds = 60;
constexpr int trunk_stun_resends = 5;  // sends at 0..5 s, given up at 6 s
constexpr int trunk_default_stun_port = 3478;
// The firewall-traversal option tag (an outside vendor's extension) that switches a trunk to
// CRLF keep-alives every 10 seconds and is required back in every later REGISTER.
extern str const c_traversal_option_tag;

// The Reset command: every trunk is dropped with its timers. The line values of the names are
// kept, so a trunk set up again under its name is reached under the same Contact.
void reset_trunks();

// The installation's key of the line values of trunks without a UUID (raw bytes; empty: none
// kept, such trunks get random values per process). Set at start-up before any thread.
extern str trunk_line_key;
// Its file, next to the other values made for this installation.
extern char const trunk_line_key_file[];
// Loads the key from `path` (64 hex digits); when the file is missing or unusable, makes a new
// one from the kernel's random source and writes it (mode 0600). False (logged) when the new
// key could not be kept: `trunk_line_key` is then empty.
bool prepare_trunk_line_key(str const& path);

// A fresh random From tag for a trunk's REGISTER (decimal text of one random number).
[[nodiscard]] str new_trunk_from_tag();

// The trunk an incoming request comes from; empty when none: the Request-URI's "line"
// parameter first, then the rule table (address with DID, From, user, domain or port; address
// alone; domain name alone, only for a source the domain resolves to). Writes log lines only;
// a domain name not in the DNS cache is asked for, so a later request can match. Called on the
// SIP thread with srv_run_mutex held.
[[nodiscard]] str find_trunk(sip_message const& request);

// The global form of a DID number by the trunk's country and area code. The daemon points it
// at the dial-plan rules (pure text functions); the default is plain_number_to_global ("00" international prefix,
// "0" national prefix, else the area code in front). Set at start-up only.
extern str (*trunk_number_to_global)(str const& country_code, str const& area_code,
                                     str const& number);
[[nodiscard]] str plain_number_to_global(str const& country_code, str const& area_code,
                                         str const& number);

// The handler of a response to a trunk's REGISTER (trunk_register sets it to
// trunk::on_register_response; null: dropped). Called with srv_run_mutex held.
extern void (*trunk_register_response_hook)(trunk& t, sip_message& response);

// Plugs the trunk command handlers into the bus's server-side table and the trunk's transport
// hooks (address discovery, STUN datagrams) and REGISTER response handler (start-up).
void trunk_register();
