// The call port record: one call leg's SIP dialog.
//
// The exchange owns exactly 512 call ports for its whole life (`call_ports`, call_port_table.h);
// a leg takes a free one and gives it back, so a call never creates or destroys a record. A
// port is addressed by its index, never by pointer, across callbacks and bus messages.
//
// The record is the dialog half of a leg. The media half (sockets, jitter buffers, codecs,
// player, recordings, conference, SRTP) is kept by the media engine in its own table under the
// same index and reached through the hooks of call_port_media_hooks.h, so each half owns its
// fields in its own files and the dialog code never includes the media engine.
//
// Memory: the four kept messages are by far the largest members (a sip_message is well over a
// kilobyte), so they live behind pointers that are filled only while a dialog holds a message
// and freed on release; an idle port is a few kilobytes and the table of 512 stays small.
//
// Every field is read and written only with srv_run_mutex held.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>

#include "core/str.h"
#include "core/time_value.h"
#include "core/timer.h"
#include "net/ip_port.h"
#include "sip/registrar/digest_auth.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sdp.h"
#include "sip/syntax/sip_message.h"
#include "sip/syntax/sip_uri.h"
#include "sip/syntax/transport_type.h"

// Route set and remote target of a dialog towards one far tag (RFC 3261 12.1): the entries in
// the order requests visit them, the remote target (the far side's Contact) last. `fixed` once
// a 2xx or the far side's INVITE gave it; provisional responses may replace it until then.
struct route_target {
  bool fixed = false;
  std::vector<name_addr> route;
};

struct call_port_sdp_state;  // call_port_sdp.h

// A message kept by a port until its transaction is over. Empty until first assigned; `clear`
// frees the message so an idle port holds nothing.
class kept_message {
public:
  [[nodiscard]] bool is_empty() const { return !message; }
  // The kept message; an empty message when none is kept.
  [[nodiscard]] sip_message const& get() const;
  sip_message& set(sip_message const& value);
  sip_message& set(sip_message&& value);
  // Keeps `value` itself, which the transport may share (send_packet_shared); a later set
  // writes into the record only when nothing else holds it. Under srv_run_mutex, as the port.
  sip_message& set(std::shared_ptr<sip_message> value);
  void clear() { message.reset(); }

private:
  std::shared_ptr<sip_message> message;
};

class call_port {
public:
  call_port() = default;
  call_port(call_port const&) = delete;
  call_port& operator=(call_port const&) = delete;

  [[nodiscard]] bool is_free() const { return index < 0; }
  // The values of a newly set-up dialog under `key` (everything else empty). A port released
  // since its last dialog is not reset again: nothing may write to a released port.
  void setup(str const& new_key);
  // Back to the state of a free port (index -1, every field empty).
  void reset();

  // The server-side digest check of a request of the far side (RFC 2617): accepts requests
  // vouched for by the transport, requests of an established dialog unless `challenge_other`,
  // ACKs, CANCELs and BYEs unless challenged by policy; otherwise the trusted list, then the
  // credentials. True when an answer (403 or 401) was sent. `passed` tells whether credentials
  // were checked and accepted.
  [[nodiscard]] bool authenticate(sip_message const& request, bool* passed = nullptr);
  // The Authorization value for the port's next request; empty without challenge state.
  [[nodiscard]] str next_authorization(str const& method, str const& uri) {
    return auth.next_authorization(method, uri);
  }

  // ---- Identity of the dialog ----
  str key;         // Call-ID "#" our tag; the key in call_port_index and of every event
  int index = -1;  // 0..511 while in use, -1 when free
  // Length of the Call-ID part of `key`: a lenient parse may leave a "#" inside a Call-ID, so
  // the key is not split at its first "#" when the port leaves the indexes.
  int32_t call_id_length = 0;
  name_addr local;   // our side: To of an incoming INVITE, From of our INVITE
  name_addr remote;  // the far side
  str identity;      // caller identity our requests carry
  str icid_value;    // bound trunk's icid_value (P-Charging-Vector)
  str orig_ioi;      // bound trunk's domain (P-Charging-Vector)
  bool hide_identity = false;
  str privacy_style;
  bool trying_sent = false;  // 100 sent for the current request
  int32_t request_timeout = 0;
  bool peer_supports_callerid = false;
  bool peer_allows_telephone_event = false;
  bool peer_supports_100rel = false;
  bool peer_supports_update = false;
  bool peer_supports_from_change = false;
  str refer_sub;
  bool incoming = false;
  str trunk;                 // bound trunk name, "lo" for a call to ourselves
  digest_client_state auth;  // challenge state of the port's own requests

  // ---- Routing ----
  std::map<str, route_target> targets;  // per far tag; "" holds the initial target
  str outbound_proxy;
  str local_socket;  // SIP socket the dialog uses
  bool outbound_proxy_set = false;
  ip_port remote_source;
  transport_type remote_transport;

  // ---- Kept messages ----
  kept_message last_invite_sent;   // our INVITE until its final response
  kept_message last_request_sent;  // our last other request until its final response
  str trace;                       // SIP trace text
  kept_message last_invite;        // the last INVITE received, until its ACK
  kept_message last_request;       // the last other request received, until answered

  // ---- Admission (policy and state from the control half) ----
  bool policy_received = false;
  bool policy_requested = false;
  str realm;  // server digest credentials for the far side's requests
  str username;
  str password;
  bool challenge_cancel = false;
  bool challenge_bye = false;
  bool challenge_other = false;
  bool follow_redirect = false;
  str trusted;
  std::list<sip_message> policy_queue;  // at most max_policy_queue, oldest first
  nonce_set challenge_nonces;
  bool state_received = false;
  bool state_requested = false;
  std::list<sip_message> state_queue;

  // ---- Dialog state ----
  bool terminated = false;  // a final failure answered our INVITE's far side; ACK frees
  bool report_media_timeout = true;
  rtimestamp connect_time;
  rtimestamp setup_time;
  bool secure = false;
  str alert_info;
  str user_agent;
  str diversion;
  str picture;
  str related_call_id;
  int32_t state_code = 0;
  str state_reason;
  bool cancel_sent = false;
  bool dialog_established = false;
  bool completed_elsewhere = false;
  bool invite_pending = false;
  str reason_header;
  bool analog_trunk = false;
  bool trunk_dtmf = false;
  bool on_hold = false;
  ip_port public_address;  // bound trunk's public address
  sip_uri contact;         // our Contact

  // ==== Outgoing requests and responses, identity, routing, SDP offer and answer ====
  // (call_port_requests.cpp, call_port_routing.cpp, call_port_sdp.cpp.) Every function runs with
  // srv_run_mutex held; a message handed to send_packet is copied there, so the caller's value
  // stays the caller's.

  // -- Requests of the dialog (call_port_requests.cpp) --
  // A request of the dialog, not yet sent: From `local`, To `remote`, Call-ID from `key`, CSeq
  // method = method, CSeq number 0 (the transport numbers it), Max-Forwards 70. For requests
  // that this file has no sender of (NOTIFY of a REFER, REFER itself): fill and send_request.
  [[nodiscard]] sip_message new_request(str const& method) const;
  // Completes and sends a request: identity and Privacy, P-Charging-Vector, the target's
  // Request-URI and Route (nothing is sent when the To tag has no target), Contact, outbound
  // proxy, timeout, socket, credentials, Authorization, port index; keeps INVITEs in
  // `last_invite_sent` and other requests but ACK in `last_request_sent`. The request is
  // consumed: it moves into the kept copy, or to the transport for an ACK, which nothing
  // keeps; `request` is left empty.
  void send_request(sip_message& request);
  // INVITE with `local_sdp` as offer (a StartDialog port, a redirect).
  void send_invite();
  // Offers or answers the current SDP: answers an open INVITE of the far side, else an UPDATE
  // when the far side allows it, else a re-INVITE once the call is answered.
  void send_update();
  void send_ack(str const& far_tag);          // ACK of a 2xx; the tag stays on `remote`
  void send_ack_failure(str const& far_tag);  // ACK of a failure, in the INVITE's transaction
  void send_cancel();                         // only while `invite_pending`
  void send_prack(str const& far_tag, str const& rack);
  void send_bye(str const& far_tag);
  void send_aoc(str const& text);  // INFO with header "AOC"
  // INFO application/dtmf-relay: '0'..'9' or an event number 0..15 (10 '*', 11 '#', 12-15 A-D).
  void send_info_dtmf(int digit);
  void send_identity_update(str const& from, str const& to, bool only);
  void set_from_to(str const& from, str const& to);
  // Responses to `last_invite`, without and with an SDP body. Provisional responses to a far
  // side that supports 100rel are sent reliably (Require, RSeq counting up from a random start).
  void send_response(int status, str const& reason);
  void send_sdp_response(int status, str const& reason, sdp_session const& sdp);
  // Supported, Allow-Events, Allow, Accept, User-Agent, Require and RSeq of a reliable
  // provisional, Call-Info of the picture.
  void add_invite_response_headers(sip_message& response);
  // A response to `last_request`, sent only when it has this CSeq number and method; a final
  // status clears it. `header` and `value` add one more header when not empty.
  void answer_request(int status, str const& reason, uint32_t cseq, str const& method,
                      str const& header = str(), str const& value = str());
  void answer_options(sip_message const& request);
  void answer_notify(sip_message const& request);
  void request_finished() { last_request_sent.clear(); }
  // True when the request is one the port sent itself (same CSeq, method and From tag).
  [[nodiscard]] bool is_own_request(sip_message const& request) const;
  // Sets RTP-RxStat and RTP-TxStat from the media half's counters.
  void add_rtp_statistics(sip_message& request) const;

  // -- Identity, routing, Contact, trunk (call_port_routing.cpp) --
  // The identity headers of the privacy style on the request's copy of From; P-Charging-Vector.
  void add_identity(sip_message& request) const;
  // Request-URI and Route from the target of the request's To tag (an ACK with an unknown tag
  // uses the initial target); false when there is none. `untagged`: the target used was the
  // initial one, so the request goes through the outbound proxy.
  [[nodiscard]] bool apply_route(sip_message& request, bool* untagged = nullptr);
  // The initial target and proxy of an outgoing dialog (StartDialog); a registration key with
  // a flow forces the proxy to the flow (RFC 5626).
  void set_outbound_proxy(str const& request_uri, str const& proxy, str const& registration);
  // Route set and remote target from the far side's INVITE, or a response below 300.
  void learn_route_set(sip_message const& message);
  void log_route_set(str const& tag);
  [[nodiscard]] bool has_targets() const { return !targets.empty(); }
  void build_contact();
  void set_contact(sip_message& message, str const& user);
  void set_response_contact(sip_message& response);
  // The user part of our Contact for a message whose our-side name-addr is `ours` (the From of
  // a request after the identity step, the To of a response).
  [[nodiscard]] str contact_user(name_addr const& ours) const;
  // Contact of the bound trunk's public address (its STUN mapping, so transport "udp").
  void set_public_contact();
  // Whether the message travels over UDP: the socket, the far side's transport, or the URI
  // it is routed to.
  [[nodiscard]] bool dialog_is_udp(sip_message const& message) const;
  // Binds the trunk `name` ("lo" for a call to ourselves, empty for none).
  void set_trunk(str const& name);
  // Supported, Allow-Events, Allow and User-Agent of a received request or response.
  void learn_capabilities(sip_message const& message);
  void set_alert_info(str const& value) { alert_info = value; }
  void set_diversion(str const& value) { diversion = value; }
  void set_picture(str const& value) { picture = value; }
  void set_related_call_id(str const& value) { related_call_id = value; }

  // -- SDP offer and answer (call_port_sdp.cpp) --
  // The far SDP of a received message (keys only over TLS). Always true.
  bool take_message_sdp(sip_message const& message);
  bool take_remote_sdp(sdp_session const& sdp, bool accept_keys);
  void choose_send_codec();
  void renegotiate();
  [[nodiscard]] sdp_session passthrough_sdp();
  void answer_update(sip_message const& update);
  // After the far end of the other leg changed (a transfer): a new offer to the one leg that
  // should hear of it, this port or the one it is connected to, with the codec the other leg
  // uses first and a raised origin version, as an UPDATE or re-INVITE (send_update). Logs and
  // sends nothing without exactly one connected port or without a target.
  void send_reinvite();
  // The leg that send_reinvite offers to: the leg without a trunk; between two trunk legs this
  // port when trunk_reinvite is "true", else none (null); between two internal legs the one
  // that did not send the last answer, this port when neither did.
  [[nodiscard]] call_port* reinvite_target(call_port& other);
  // Steps of take_remote_sdp.
  void take_audio_line(m_line const& audio, bool accept_keys, call_port_sdp_state& media);
  void take_remote_key(m_line const& audio, int attributes, call_port_sdp_state& media);
  void take_ptime(str const& value, call_port_sdp_state& media);
  void relay_sdp(sdp_session const& sdp, std::set<int> const& connected);

  // -- Fields of this section --
  int32_t passthrough_sdp_mode = 0;  // 0 off, 2 first SDP relayed, 3 second relayed
  sdp_session relayed_sdp;           // last SDP received while relaying
  // `relayed_sdp` was written since the port's last reset: only then has a reset to undo it
  // (a port that never relays would otherwise make and free a new description twice a call).
  bool sdp_relayed = false;
  uint32_t rseq = 0;                 // RSeq of our last reliable provisional (RFC 3262)
  bool public_contact = false;       // `contact` names the trunk's public address
  // `contact` is the placeholder Contact of a port without a socket, which build_contact made
  // and which never changes but for the user that set_contact writes before each use.
  bool placeholder_contact_built = false;
  ip_port remote_media;              // audio address and port of the far SDP

  // ---- In-dialog requests and the state given by the control half ----
  // (call_port_in_dialog.h, call_port_responses.h, call_port_commands.h)
  // Report DTMF to the control half: the dialog's copy of the switch the media half also gets.
  bool analyse_dtmf = false;
  // The REFER subscription (RFC 3515) the far side holds on this dialog: the CSeq of the REFER
  // whose NOTIFYs are still due, 0 when none; `refer_timer` ends it with 503 when no outcome
  // is reported in time. The timer carries only the key and looks the port up again.
  uint32_t refer_cseq = 0;
  timeout refer_timer;
  // The Event of that subscription's NOTIFYs: "refer" for the dialog's first REFER, then
  // "refer;id=<CSeq>" (RFC 3515 2.4.6), so the far side can tell them apart.
  str refer_event;
  bool refer_seen = false;
  // reset() has run since the last setup(); false at the start, where the defaults of a few
  // fields are not the values a reset writes.
  bool reset_since_use = false;
  // Releases a port whose ending the far side never completes, while the media half keeps no
  // RTP timeout of its own (call_port_responses.h: disconnect). Carries only the key.
  timeout end_timer;
  // The dialog's slot in the dialog journal (dialog_journal.h) while it is answered; -1 when
  // none. Released by free_call_port before the reset.
  int32_t journal_slot = -1;
  // The source (raw address) and time of the INVITE budget's admission of an incoming call
  // (invite_budget.h); empty for other ports.
  str budget_source;
  rtimestamp budget_time;
  bool budget_known = false;  // the source was a registration or a trunk then
  // A digest check of the far side's requests passed.
  bool credentials_passed = false;
};

// Requests queued before SetDialogPolicy beyond this drop the oldest.
constexpr int max_policy_queue = 10;
