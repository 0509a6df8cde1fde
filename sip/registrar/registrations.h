// The registrar of the server half: one binding (`reg_in`) per REGISTER or SUBSCRIBE dialog,
// keyed by its Call-ID, with the credentials the control half sends for it, its flow (the
// connection or NAT mapping later requests to the phone must follow) and the requests waiting
// for the control half's answers. Also the requests towards bindings (NOTIFY, MESSAGE), the TAPI
// requests inside an "x-tapi" subscription, and the PUBLISH state of presentities.
//
// A binding asks the control half once for its policy (GetRegisterPolicy -> SetRegisterPolicy)
// or takes the fresh one of an answered REGISTER binding with the same From and To, passes the
// digest check (RFC 2617), hands each new or changed request up (RegisterRequest ->
// RegisterResponse) and answers plain refreshes itself (reported as RRU). It ends when its timer
// runs out or its stream connection closes (RegisterExpires), or on a bus Reset.
//
// The source a binding is reached at, its socket, route and contact change only after the
// request passed authentication: a REGISTER with a known Call-ID from another address is
// checked again before it can move the binding, so a spoofed request cannot redirect a phone's
// calls.
//
// Everything here runs with srv_run_mutex held: on the SIP thread and the SIP connection
// threads (requests), on the SIP timer thread (bus commands, timers).
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/str.h"
#include "core/timer.h"
#include "net/ip_port.h"
#include "sip/registrar/digest_auth.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_message.h"
#include "sip/syntax/transport_type.h"

// Most requests a binding keeps waiting for the control half, per queue; the oldest goes first.
constexpr int registration_queue_limit = 10;
// Guard times of a half-made binding: while its policy or a challenge is outstanding, and while
// the control half decides.
constexpr int registration_pending_seconds = 15;
constexpr int registration_decision_seconds = 1;
// How long the credentials the control half sent for one binding serve a new binding of the
// same From and To (a phone that binds its contact again under a new Call-ID, another phone of
// the same extension) instead of asking again; 0: every binding asks. A password change reaches
// the answered bindings at once (SetPassword), the trusted addresses only with a policy asked
// for: this is how long a copy may keep an old list. Tests change it.
inline int policy_reuse_seconds = 60;

// What a binding needs only while a request is on its way through it: the requests waiting for
// the control half, the nonces of an open challenge and the Call-IDs of NOTIFYs out of its
// dialog. Held apart so that an idle binding (nearly every one) carries a null pointer instead.
struct reg_in_traffic {
  nonce_set challenge_nonces;
  // Requests waiting for SetRegisterPolicy and for RegisterResponse, oldest first; each in the
  // block the receive path parsed it into (take_received_message), never null.
  std::vector<std::unique_ptr<sip_message>> policy_queue;
  std::vector<std::unique_ptr<sip_message>> response_queue;
  std::map<str, str> notify_call_ids;  // event package -> Call-ID of NOTIFYs out of its dialog

  bool is_idle() const {
    return challenge_nonces.empty() && policy_queue.empty() && response_queue.empty() &&
           notify_call_ids.empty();
  }
};

class reg_in {
public:
  // A binding lives as long as the phone stays registered, and an exchange holds tens of
  // thousands: every field is a compact text of its own (never a view that would keep a whole
  // received request alive), texts that belong together share one block and are read through
  // the accessors below, and what is only compared is kept as a digest.
  std::vector<str> route;        // name-addr texts: for REGISTER the contact alone; SUBSCRIBE:
                                 // Record-Route, contact
  ip_port source;                // where the last authenticated request came from
  transport_type transport;      // its transport
  str socket_key;                // socket or connection every message for the binding uses
  bool use_flow = false;         // requests to the phone go to `source` over `transport`
  bool outbound = false;         // the phone supports RFC 5626 outbound
  bool answered = false;         // a 200 was sent
  bool policy_received = false;
  bool policy_requested = false;
  bool policy_found = false;
  bool send_date = false;        // the next 200 carries a Date header
  bool has_last_request = false;  // last_request_digest holds a RegisterRequest
  int32_t auth_countdown = 0;  // accepted requests before the next digest check
  int32_t expires = 20;
  // When the control half sent the policy this binding holds (a copy keeps its source's time),
  // on the rtimestamp clock; 0 when none came.
  int64_t policy_at = 0;
  // Its places in the lookups by source and by address-of-record: the hash it was filed under
  // (0: not filed there), kept so that it leaves its place even if its texts have changed, and
  // its neighbours among the bindings of that hash, so that it leaves in constant time however
  // many share it (a phone that registers with a new Call-ID each time leaves hundreds).
  struct index_place {
    uint64_t hash = 0;
    reg_in* previous = nullptr;
    reg_in* next = nullptr;
  };
  index_place source_user_place;
  index_place address_of_record_place;
  // The key of its pair in ipadr2regs: the entry that keeps the text the pairs of its source
  // share, and their count; null while it has no pair. Entries stay where they are.
  std::pair<str const, int32_t>* source_key_entry = nullptr;
  str call_id;
  str event;       // package of a SUBSCRIBE, lower case; empty for REGISTER
  str user_agent;  // shares its text with other bindings of the same User-Agent
  // MD5 of the texts of the last RegisterRequest (source, From, To, contact, event and its
  // parameters, instance, WWW address, User-Agent, Supported, Proxy-Require), compared to
  // recognise a plain refresh without keeping eleven texts per binding.
  uint8_t last_request_digest[16] = {};

  reg_in() = default;
  // A binding's place in the expiry order points at it: it never moves or copies.
  reg_in(reg_in const&) = delete;
  reg_in& operator=(reg_in const&) = delete;
  ~reg_in();

  // The binding's own texts, all in one block (a binding holds a dozen short texts, and a
  // block of their own each would cost more than the texts): From and To of the first request
  // (To with its tag) and the user and host of their URIs; the credentials of
  // SetRegisterPolicy; the contact (the last of `route`) and the address bytes of `source`,
  // which are views of the same block.
  enum text_field {
    from_field, to_field, from_user_field, from_host_field, to_user_field, to_host_field,
    trusted_field, realm_field, username_field, password_field, contact_field, address_field,
    text_field_count
  };
  // A view of one of them; empty (no block) when it is empty.
  str text(text_field field) const;
  // Compares one of them with `value` without making a handle.
  bool text_is(text_field field, str const& value) const;
  str from_text() const { return text(from_field); }
  str to_text() const { return text(to_field); }
  str from_user() const { return text(from_user_field); }
  str from_host() const { return text(from_host_field); }
  str to_user() const { return text(to_user_field); }
  str to_host() const { return text(to_host_field); }
  str trusted() const { return text(trusted_field); }
  str realm() const { return text(realm_field); }
  str username() const { return text(username_field); }
  str password() const { return text(password_field); }
  // Remembers From and To of the first request (To with its tag).
  void set_parties(name_addr const& from, name_addr const& to);
  // The credentials of SetRegisterPolicy (SetPassword changes the password alone).
  void set_credentials(str const& trusted, str const& realm, str const& username,
                       str const& password);

  // The in-flight state, made on first use; `settle` gives it back once all of it is empty.
  reg_in_traffic& traffic();
  reg_in_traffic const* traffic_if_any() const { return in_flight.get(); }
  void settle();
  int policy_queue_size() const { return in_flight ? int(in_flight->policy_queue.size()) : 0; }
  int response_queue_size() const {
    return in_flight ? int(in_flight->response_queue.size()) : 0;
  }

  // The procedure for one REGISTER or SUBSCRIBE (also for each request replayed from the
  // policy queue). A request that has to wait for the control half is kept in its own block:
  // `*block` when that holds it (a replayed one), else the receive path's
  // (take_received_message). Either way `request` is not to be used once this returns.
  void on_register(sip_message& request, std::unique_ptr<sip_message>* block = nullptr);
  // The 200 for `request` with the granted `expires`; `require` an extra Require value.
  void send_ok(sip_message const& request, str const& require);
  // A REGISTER without Contact asks for the bindings of its address-of-record (RFC 3261
  // 10.2.3); answered after the digest check like any other REGISTER.
  void answer_query(sip_message const& request);
  // Completes the waiting request with this CSeq number with the control half's answer.
  void register_response(uint32_t cseq, int code, str const& reason, int expiry);
  // 403 for an untrusted source, 401 without valid credentials (true: answered, stop).
  [[nodiscard]] bool authenticate(sip_message const& request, bool* passed);

  // Requests towards the phone (route set, flow, credentials).
  void send_routed_request(sip_message& request);
  void send_request(str const& method, str const& to_address, str const& from_address,
                    str const& request_call_id, str const& content_type, str const& body,
                    std::map<str, str> const& headers);
  void send_notify(str const& event, str const& content_type, str const& body);
  // A request in an "x-tapi" subscription's dialog: true when it was answered.
  [[nodiscard]] bool on_tapi_request(sip_message& request);

  // Removes the binding `seconds` from now (0: at once, from the SIP timer thread).
  void arm(int seconds);
  bool is_armed() const { return expiry_due != 0; }
  // Seconds until the binding goes, rounded; 0 when not armed.
  int64_t seconds_left() const;

private:
  friend class registration_expiry_order;
  // Builds the block of texts anew with these fields changed, and points the contact of
  // `route` and the address of `source` at it.
  void change_texts(std::initializer_list<std::pair<text_field, str>> changes);
  // Makes `source` the request's source with its address bytes in the block of texts.
  void set_source(ip_port const& from);
  // Makes `contact` the last entry of `route`, kept in the block of texts.
  void set_contact(str const& contact);
  // For a REGISTER: takes the policy of an answered REGISTER binding of the same From and To
  // whose policy is younger than policy_reuse_seconds, when there is one.
  void take_fresh_policy();

  str texts;
  int32_t text_ends[text_field_count] = {};
  std::unique_ptr<reg_in_traffic> in_flight;
  // Due time on the rtimestamp clock (0: not armed) and the place in the expiry order.
  int64_t expiry_due = 0;
  int32_t expiry_position = -1;
};

// Events waiting for the control half above which a REGISTER or SUBSCRIBE that would make a new
// binding is answered 503 with this Retry-After (seconds) instead.
int const registrar_backlog_limit = 1000;
int const registrar_retry_after_s = 5;

// The hash of a binding's Call-ID: the phone chooses the text, so the hash takes a seed drawn
// from the kernel at start; nobody outside can make many Call-IDs fall into one bucket.
struct call_id_hash {
  size_t operator()(str const& call_id) const;
};

// By Call-ID, in no order: every request, answer and bus reply of a binding looks it up among
// all of them. What is shown or sent in order (a query's contacts, the status list) is sorted
// by Call-ID where it is made. Nodes stay where they are as the table grows (the expiry order
// points at them). Guarded by srv_run_mutex.
extern std::unordered_map<str, reg_in, call_id_hash> reg_ins;
// One line per binding for the status page, by Call-ID: the Call-ID, "REGISTER" or the
// subscribed package, the address-of-record, the contact, the source and the seconds left, HTML
// escaped, each line ending with "<br>" and CR LF. Caller holds srv_run_mutex.
str registration_list_text();
// The hash and equality of ipadr2regs' pairs (source key, Call-ID). The pairs of one source
// share its key's text, and texts over the same bytes are equal without a look at them.
struct source_pair_hash {
  size_t operator()(std::pair<str, str> const& pair) const;
};
struct source_pair_equal {
  bool operator()(std::pair<str, str> const& a, std::pair<str, str> const& b) const;
};
using source_pairs = std::unordered_set<std::pair<str, str>, source_pair_hash, source_pair_equal>;

// (source key (transport:address:port), Call-ID) of every binding with that source, in no
// order: thousands of phones behind one NAT address share a key, so a binding is filed and
// removed by its own pair in constant time, never by walking every binding of its source, and
// a new binding among ten thousand costs one bucket rather than a descent past a dozen pairs.
// Guarded by srv_run_mutex.
extern source_pairs ipadr2regs;

// The Call-IDs filed under one source key, in the order of their bytes; a walk over every pair,
// for checks and tests.
[[nodiscard]] std::vector<str> bindings_of_source(str const& key);

// ---- Entries of the request dispatch ---------------------------------------------------------

// A REGISTER or SUBSCRIBE (not for ua-profile provisioning): checks, binds and answers it.
void registrar_request(sip_message& request);
// A PUBLISH that belongs to no call port and no binding.
void publish_request(sip_message& request);
// The bindings the lookups by source and by address-of-record have looked at since start (a
// test reads it to see that a lookup looks at its own bindings, not at every phone behind one
// address). Guarded by srv_run_mutex.
extern int64_t bindings_looked_at;
// True when a binding's dialog has this Call-ID.
[[nodiscard]] bool registration_exists(str const& call_id);
// A request inside a binding's dialog (TAPI line events); false when it answered nothing.
[[nodiscard]] bool registration_dialog_request(str const& call_id, sip_message& request);
// The Call-ID of the one binding at the request's source whose From user is the request's From
// user; empty when none or several. Looks only at the bindings of that source and user (an
// index on both), never at the other phones behind the same address.
[[nodiscard]] str find_registration_by_source(sip_message const& request);
// True when an answered binding registered over TLS from the request's source names the
// request's identity (P-Preferred-Identity URI, else From URI): the transport layer vouches.
// Looks only at the bindings of that source and user, like the lookup above.
[[nodiscard]] bool transport_layer_authenticates(sip_message const& request);
// The transport text ("tcp", "tls") of a binding whose flow is the stream connection from
// `source`; empty when no binding uses that connection.
[[nodiscard]] str flow_transport(ip_port const& source);
// True when a binding was registered from this source (any transport).
[[nodiscard]] bool registered_source(ip_port const& source);
// True when a phone holds an answered registration (not a subscription) from the raw address,
// whatever its port: the access list's check before it blocks an address for failures.
// Caller holds srv_run_mutex.
[[nodiscard]] bool address_has_registration(str const& address);

// Removes a binding and reports RegisterExpires; unknown Call-IDs are logged and ignored. Also
// the transport's hook for the bindings of a stream connection that closed.
void remove_registration(str const& call_id);
// Empties the bindings and their source index without reporting anything (bus Reset).
void clear_registrations();

// "eventlist" for a dialog SUBSCRIBE that supports event lists, else empty.
[[nodiscard]] str eventlist_requirement(sip_message const& request);

// Statistics and the status view. The counts read plain sizes; the list takes srv_run_mutex
// itself (called from the control half with pbx_mutex held).
int registration_count();
int registration_address_count();
// Requests answered for the control half and not yet freed: they are freed by the registrar's
// next received request, on the thread that received them.
int finished_request_count();
str registration_status_list();

// ---- PUBLISH ---------------------------------------------------------------------------------

// The presence state one presentity publishes; `publishers` key: user "@" host of the To URI.
class publisher {
public:
  str key;
  str etag;  // 6 random characters, fixed for the state's life
  str user;
  str domain;
  timeout expiry_timer;
  nonce_set challenge_nonces;
  str username;  // from SendPassword; empty until it arrives (or for an unknown account)
  str password;
  bool password_received = false;
  sip_message request;  // the first PUBLISH, answered when SendPassword arrives

  publisher() = default;
  // Never copied: it holds the account's password.
  publisher(publisher const&) = delete;
  publisher& operator=(publisher const&) = delete;

  [[nodiscard]] bool authenticate(sip_message const& request);
  void accept(sip_message const& request);
};
// Guarded by srv_run_mutex.
extern std::map<str, publisher> publishers;
int publisher_count();

// ---- Bus commands (dispatched on the SIP timer thread with srv_run_mutex held) ----------------

void soap_set_register_policy(str const& body);
void soap_register_response(str const& body);
void soap_set_password(str const& body);
void soap_send_password(str const& body);
void soap_send_message(str const& body);
void soap_send_notify(str const& body);

// "Thu, 17 Dec 2026 09:05:03 GMT" (RFC 1123, as RFC 3261 20.17 wants it) for `seconds` since
// 1970.
[[nodiscard]] str sip_date_text(int64_t seconds);
// A decimal expiry text as a number of seconds, saturated to [0, 2^31-1]; `ok` false when the
// text is not a plain number.
[[nodiscard]] int32_t expiry_seconds(str const& text, bool* ok = nullptr);

// Registers the bus handlers and the transport's removal hook (start-up, before the threads).
void registrar_register();
