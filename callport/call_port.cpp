/*
 * Keeps a port's messages, returns the port to its free state, prepares it for the next dialog and
 * decides whether a far-side request needs a digest check. `reset_since_use` links release and
 * reuse: reset sets it, and setup then skips a second walk over the fields. The check runs on
 * policy fields that reset empties, so nothing of one dialog's admission reaches the next.
 */
#include "callport/call_port.h"

#include "sip/syntax/sip_keywords.h"

sip_message const& kept_message::get() const {
  static sip_message const empty;
  return message ? *message : empty;
}

// The record is written in place only while nothing else holds it (every holder runs under
// srv_run_mutex, so the count is exact).
sip_message& kept_message::set(sip_message const& value) {
  // Overwriting a record that someone else still holds would change the message under them, so
  // that case gets a new record.
  if (message && message.use_count() == 1)
    *message = value;
  else
    message = std::make_shared<sip_message>(value);
  return *message;
}

sip_message& kept_message::set(sip_message&& value) {
  if (message && message.use_count() == 1)
    *message = std::move(value);
  else
    message = std::make_shared<sip_message>(std::move(value));
  return *message;
}

// `value` must not be null, as the result is dereferenced. Other holders see changes made through
// the returned reference.
sip_message& kept_message::set(std::shared_ptr<sip_message> value) {
  message = std::move(value);
  return *message;
}

void call_port::reset() {
  key = str();
  index = -1;
  call_id_length = 0;
  local.clear();
  remote.clear();
  identity = icid_value = orig_ioi = privacy_style = refer_sub = trunk = str();
  hide_identity = trying_sent = incoming = false;
  request_timeout = 0;
  peer_supports_callerid = peer_allows_telephone_event = peer_supports_100rel = false;
  peer_supports_update = peer_supports_from_change = false;
  auth.clear();
  targets.clear();
  outbound_proxy = local_socket = str();
  outbound_proxy_set = false;
  remote_source.clear();
  remote_transport = transport_type();
  last_invite_sent.clear();
  last_request_sent.clear();
  trace = str();
  last_invite.clear();
  last_request.clear();
  policy_received = policy_requested = false;
  realm = username = password = trusted = str();
  challenge_cancel = challenge_bye = challenge_other = follow_redirect = false;
  policy_queue.clear();
  challenge_nonces.clear();
  state_received = state_requested = false;
  state_queue.clear();
  terminated = false;
  report_media_timeout = true;
  connect_time = setup_time = rtimestamp();
  secure = false;
  alert_info = user_agent = diversion = picture = related_call_id = state_reason = str();
  state_code = 0;
  cancel_sent = dialog_established = completed_elsewhere = invite_pending = false;
  reason_header = str();
  analog_trunk = trunk_dtmf = on_hold = false;
  public_address.clear();
  contact.clear();
  passthrough_sdp_mode = 0;
  if (sdp_relayed) relayed_sdp.reset();
  sdp_relayed = false;
  rseq = 0;
  public_contact = placeholder_contact_built = false;
  remote_media.clear();
  analyse_dtmf = false;
  refer_cseq = 0;
  refer_timer.cancel();
  refer_event = str();
  refer_seen = false;
  end_timer.cancel();
  journal_slot = -1;
  budget_source = str();
  budget_time = rtimestamp();
  budget_known = false;
  credentials_passed = false;
  reset_since_use = true;
}

void call_port::setup(str const& new_key) {
  if (reset_since_use) {
    // Released since its last dialog: the release's reset already walked every field.
    if (&new_key != &key) key = new_key;
  } else {
    str keep_key = new_key;  // may be our own `key`, which reset empties
    // `index` and `call_id_length` belong to the port's place in the table and its key, so they
    // must outlive the reset; the branch above leaves both alone as well.
    int keep_index = index;
    int32_t keep_length = call_id_length;
    reset();
    index = keep_index;
    call_id_length = keep_length;
    key = keep_key;
  }
  reset_since_use = false;
  auth.nonce_count = 1;
  report_media_timeout = true;
  setup_time = rtimestamp::current();
  build_contact();
}

bool call_port::authenticate(sip_message const& request, bool* passed) {
  if (passed) *passed = false;
  if (request.transport_authenticated) return false;
  // Comes before the method checks, so in an established dialog `challenge_bye` and
  // `challenge_cancel` have no effect unless `challenge_other` is set.
  if (!challenge_other && dialog_established) return false;
  // SIP has no response to an ACK, so it cannot be challenged.
  if (request.method == m_ack) return false;
  if (request.method == m_cancel && !challenge_cancel) return false;
  if (request.method == m_bye && !challenge_bye) return false;
  if (reject_untrusted_source(request, trusted)) return true;
  bool ok = false;
  bool const answered = challenge_request(request, challenge_nonces, realm, username, password, &ok);
  if (ok) credentials_passed = true;
  // False with `passed` unset means the request goes ahead without credentials having been
  // accepted; a caller that needs proof of identity must look at `passed`, not at the return
  // value.
  if (passed) *passed = ok;
  return answered;
}
