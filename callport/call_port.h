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

#include "core/str.h"
#include "core/time_value.h"
#include "core/timer.h"
#include "net/ip_port.h"
#include "sip/registrar/digest_auth.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_message.h"
#include "sip/syntax/sip_uri.h"
#include "sip/syntax/transport_type.h"

// Route set and remote target of a dialog towards one far tag (filled by the routing code).
struct call_port_target {
  std::vector<name_addr> route_set;
  sip_uri remote_target;
};

// A message kept by a port until its transaction is over. Empty until first assigned; `clear`
// frees the message so an idle port holds nothing.
class kept_message {
public:
  [[nodiscard]] bool is_empty() const { return !message; }
  // The kept message; an empty message when none is kept.
  [[nodiscard]] sip_message const& get() const;
  sip_message& set(sip_message const& value);
  void clear() { message.reset(); }

private:
  std::unique_ptr<sip_message> message;
};

class call_port {
public:
  call_port() = default;
  call_port(call_port const&) = delete;
  call_port& operator=(call_port const&) = delete;

  [[nodiscard]] bool is_free() const { return index < 0; }
  // The values of a newly set-up dialog under `key` (everything else empty).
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
  std::map<str, call_port_target> targets;  // per far tag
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

  // ---- In-dialog requests and the state given by the control half ----
  // (call_port_in_dialog.h, call_port_responses.h, call_port_commands.h)
  // Report DTMF to the control half: the dialog's copy of the switch the media half also gets.
  bool analyse_dtmf = false;
  // The REFER subscription (RFC 3515) the far side holds on this dialog: the CSeq of the REFER
  // whose NOTIFYs are still due, 0 when none; `refer_timer` ends it with 503 when no outcome
  // is reported in time. The timer carries only the key and looks the port up again.
  uint32_t refer_cseq = 0;
  timeout refer_timer;
};

// Requests queued before SetDialogPolicy beyond this drop the oldest.
constexpr int max_policy_queue = 10;
