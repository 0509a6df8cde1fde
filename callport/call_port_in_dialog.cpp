#include "callport/call_port_in_dialog.h"

#include <utility>

#include "bus/events.h"
#include "callport/call_port_dialog_io.h"
#include "callport/call_port_media_hooks.h"
#include "callport/call_port_requests.h"
#include "callport/call_port_responses.h"
#include "callport/call_port_sdp.h"
#include "callport/call_port_table.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "net/access_list.h"
#include "sip/registrar/registrations.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_text.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/retransmission.h"

namespace {

// A response built from the request itself (not from a kept message) and sent.
void answer_directly(sip_message const& request, int code, str const& reason) {
  send_answer(request, code, reason);
}

// Setting `n` in seconds, at least 10.
int timeout_setting(setting n) {
  int seconds = get_setting(n).to_int();
  return seconds < 10 ? 10 : seconds;
}

void set_rtp_timeout(call_port const& port, int seconds) {
  if (call_port_media.set_rtp_timeout) call_port_media.set_rtp_timeout(port.index, seconds);
}

// Moves a request to the end of a waiting queue; over the bound one request goes (see
// max_waiting_requests). Returns the number the queue held before dropping, 0 when nothing was
// dropped.
int queue_request(std::list<sip_message>& queue, sip_message&& request) {
  queue.push_back(std::move(request));
  if (int(queue.size()) <= max_waiting_requests) return 0;
  int held = int(queue.size());
  auto victim = queue.begin();
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->method != m_invite) {
      victim = it;
      break;
    }
  }
  queue.erase(victim);
  return held;
}

void send_trying(call_port& port, sip_message const& request) {
  if (port.trying_sent) return;
  answer_directly(request, 100, c_trying);
  port.trying_sent = true;
}

str identity_of(sip_message const& request) {
  str ppi = request.get_header("P-Preferred-Identity");
  return ppi.is_empty() ? request.from.to_text() : ppi;
}

// Privacy lists "id" (RFC 3325 9.3): a blank-separated word whose part before ";" is "id".
bool privacy_requested(sip_message const& request) {
  str privacy = request.get_header("Privacy");
  for (int i = 0;; ++i) {
    str word = privacy.word(i, str::lws);
    if (word.is_empty()) return false;
    int semi = word.find_char(';');
    if ((semi < 0 ? word : word.left(semi)).trim(str::lws) == "id") return true;
  }
}

// Both queue the request itself: it is answered 100 first, then moved into the queue.
void ask_policy(call_port& port, sip_message& request) {
  if (!port.policy_requested) {
    srv_send_get_dialog_policy(port.key,
                               request.source.to_text_with_transport(request.transport.text()),
                               identity_of(request), request.to.to_text(), port.trunk);
    port.policy_requested = true;
  }
  send_trying(port, request);
  int held = queue_request(port.policy_queue, std::move(request));
  if (held && log_enabled(log_sip, 4))
    log_message(log_sip, 4, str_format("Security has %d pending packets", held));
}

// A caller that gives up after our challenge sends nothing more: without the media half's
// RTP timeout the port would wait for ever. It is released when no authenticated request
// follows within a transaction's lifetime (RFC 3261 17: 64 * T1).
void guard_challenged_call(call_port& port) {
  if (!port.incoming || port.state_requested || call_port_media.set_rtp_timeout) return;
  port.end_timer.start_in(sip_thread_queue, rtimestamp::from_seconds(challenge_guard_s),
                          callback(end_abandoned_port, port.key));
}

void ask_state(call_port& port, sip_message& request) {
  if (!port.state_requested) {
    port.end_timer.cancel();
    int codec = dialog_chosen_codec(port);
    srv_send_get_dialog_state(port.key, request.from.to_text(), request.to.to_text(),
                              request.request_uri.to_text(), port.trunk,
                              request.get_header("Replaces"), codec,
                              request.get_header("P-Preferred-Identity"),
                              find_registration_by_source(request), privacy_requested(request),
                              request.source.to_text_with_transport(request.transport.text()));
    port.state_requested = true;
  }
  send_trying(port, request);
  int held = queue_request(port.state_queue, std::move(request));
  if (held && log_enabled(log_sip, 4))
    log_message(log_sip, 4, str_format("Call %s: %d requests wait for the call state", port.key,
                                       held));
}

// A re-INVITE on an established dialog whose media the port handles itself.
void reinvite(call_port& port) {
  (void)dialog_shared_codecs(port);
  str direction = dialog_remote_direction(port);
  bool hold = direction == "recvonly" || direction == "sendonly" || direction == "inactive";
  bool was_on_hold = port.on_hold;
  port.on_hold = hold;
  // The media half renews keys and SSRC for a hold or resume before the answer is written.
  if (call_port_media.set_on_hold && (hold || was_on_hold))
    call_port_media.set_on_hold(port.index, hold);
  dialog_write_sdp_media(port);
  dialog_send_update(port);
  srv_send_dialog_hold(port.key, direction);
  set_rtp_timeout(port, timeout_setting(hold ? setting::timeout_hold : setting::timeout_connected));
  if (call_port_media.update_passthrough) call_port_media.update_passthrough(port.index);
}

void on_invite(call_port& port) {
  // An answered outgoing leg whose state the control half has not restated yet is answered
  // all the same: an INVITE in a dialog always gets a final answer (RFC 3261 14.2).
  if (!port.connect_time.is_zero() && port.state_code < 200) {
    port.state_code = 200;
    port.state_reason = "Ok";
  }
  int code = port.state_code;
  if (code >= 200 && code < 300) {
    if (!port.dialog_established) {
      answer_call(port);
    } else if (dialog_in_passthrough(port)) {
      set_rtp_timeout(port, timeout_setting(setting::timeout_hold));
    } else {
      reinvite(port);
    }
  } else if (code >= 300) {
    dialog_send_response(port, code, port.state_reason);
    port.terminated = true;
  }
  port.dialog_established = true;
}

void on_cancel(call_port& port, sip_message const& request) {
  dialog_answer_request(port, 200, "Ok", request.cseq, request.method);
  // RFC 3261 9.2: a CANCEL after the final answer changes nothing.
  if (port.terminated) return;
  if (!port.connect_time.is_zero()) {
    dialog_send_bye(port, port.remote.tag());
  } else {
    dialog_send_response(port, 487, "Request Terminated");
    port.terminated = true;
  }
  srv_send_dialog_hangup(port.key, m_cancel);
}

// A BYE on a call whose only peer got no RTCP for a while hints at one-way media.
void mail_about_lost_media(call_port& port) {
  if (!call_port_media.media_flowing || !call_port_media.media_flowing(port.index)) return;
  if (!call_port_media.ms_since_rtcp) return;
  std::vector<int> peers = dialog_connected_ports(port);
  if (peers.size() != 1) return;
  int64_t ms = call_port_media.ms_since_rtcp(peers.front());
  if (ms <= 1500) return;
  srv_send_admin_email(
      "email_bye_no_media", "User disconnects call ",
      str_format("One side of the call between %s and %s did not receive media for %d.%d s and "
                 "the other side of the call disconnected the call. This might be a hint about "
                 "a QoS issue in the network.",
                 port.local.uri().to_text(), port.remote.uri().to_text(), int(ms / 1000),
                 int(ms % 1000 / 100)));
}

void on_bye(call_port& port, sip_message const& request) {
  dialog_answer_bye(port, request);
  // RFC 3261 15.1.2: a BYE before our final answer ends the INVITE with 487.
  if (port.incoming && port.connect_time.is_zero() && !port.terminated &&
      !port.last_invite.is_empty()) {
    dialog_send_response(port, 487, "Request Terminated");
    port.terminated = true;
  }
  mail_about_lost_media(port);
  if (call_port_media.send_rtcp_bye) call_port_media.send_rtcp_bye(port.index, "Call Disconnected");
  if (call_port_media.report_jitter) call_port_media.report_jitter(port.index);
  srv_send_dialog_hangup(port.key, m_bye);
}

char dtmf_char(int code) {
  if (code >= 0 && code <= 9) return char('0' + code);
  if (code == 10) return '*';
  if (code == 11) return '#';
  if (code >= 12 && code <= 15) return char('A' + code - 12);
  return 'R';  // 16: flash (RFC 4733 3.2)
}

void info_dtmf(call_port& port, str const& body) {
  for (int i = 0; body.line_start(i, true) < body.length(); ++i) {
    str line = body.line(i);
    int eq = line.find_char('=');
    if (eq < 0 || !line.left(eq).trim(str::lws).equals_nocase_cstr("Signal")) continue;
    int code = info_dtmf_code(line.substr_from(eq + 1));
    if (code < 0) continue;
    if (log_enabled(log_sip, 8)) log_message(log_sip, 8, str_format("Received INFO DTMF %d", code));
    if (port.analyse_dtmf) srv_send_dialog_dtmf(port.key, dtmf_char(code));
    if (call_port_media.relay_dtmf) call_port_media.relay_dtmf(port.index, code);
  }
}

void on_info(call_port& port, sip_message const& request) {
  if (content_type_is(request.content_type, "application/dtmf-relay") &&
      !request.other_bodies.empty())
    info_dtmf(port, request.other_bodies.front());
  str aoc = request.get_header("AOC");
  if (!aoc.is_empty() && call_port_media.send_aoc_to_peers)
    call_port_media.send_aoc_to_peers(port.index, aoc);
  str cmc = request.get_header("X-ClientCode");
  if (!cmc.is_empty()) srv_send_cmc(port.key, cmc);
  str record = request.get_header("Record");
  if (!record.is_empty()) {
    srv_send_dialog_rec(port.key, record);
    dialog_answer_request(port, 200, "Ok", request.cseq, request.method, "Record", record);
  } else {
    dialog_answer_request(port, 200, "Ok", request.cseq, request.method);
  }
}

void send_refer_notify(call_port& port, str const& status_line, str const& state) {
  sip_message notify = dialog_new_request(port, m_notify);
  notify.content_type = "message/sipfrag";
  notify.other_bodies.push_back(status_line + "\r\n");
  notify.add_header("Subscription-State", state);
  notify.add_header(c_event, port.refer_event.is_empty() ? str("refer") : port.refer_event);
  dialog_send_request(port, notify);
}

void on_refer(call_port& port, sip_message const& request) {
  str refer_to = request.get_header("Refer-To", "r");
  // RFC 3515 2.4.1: a REFER names exactly one target.
  if (refer_to.is_empty()) {
    dialog_answer_request(port, 400, "Bad Request", request.cseq, request.method);
    return;
  }
  // One transfer at a time: while the last REFER's outcome is still due, another one would
  // race it for the same call (a burst of REFERs transfers once).
  if (port.refer_cseq != 0) {
    dialog_answer_request(port, 491, "Request Pending", request.cseq, request.method);
    return;
  }
  dialog_answer_request(port, 202, "Accepted", request.cseq, request.method);
  str referred_by = request.get_header("Referred-By", "b");
  port.refer_sub = request.get_header("Refer-Sub");
  if (!port.refer_sub.equals_nocase_cstr("false")) {
    // RFC 3515 2.4.4: the subscription starts active with the transfer under way; its final
    // NOTIFY carries the outcome, which call control reports (refer_outcome).
    port.refer_cseq = request.cseq;
    port.refer_event = port.refer_seen ? str_format("refer;id=%u", request.cseq) : str("refer");
    port.refer_seen = true;
    send_refer_notify(port, "SIP/2.0 100 Trying",
                      str_format("active;expires=%d", refer_subscription_s));
    port.refer_timer.start_in(sip_thread_queue, rtimestamp::from_ms(refer_subscription_s * 1000),
                              callback(refer_subscription_expired, port.key));
  }
  srv_send_dialog_refer(port.key, refer_to, referred_by);
}

void on_prack(call_port& port, sip_message const& request) {
  dialog_answer_request(port, 200, "Ok", request.cseq, request.method);
  str rack = request.get_header("RAck");
  str cseq = rack.word(1, str::lws), method = rack.word(2, str::lws);
  if (!cseq.is_empty() && !method.is_empty())
    stop_message_repetition(request.call_id, cseq.to_int(), method);
}

// A BYE while the call still waits for the control half: nothing was answered yet, so the
// waiting INVITE ends with 487 (RFC 3261 15.1.2) and the BYE with 200; the dispatch then
// releases the port. Queued, the BYE would get only its 100 before the port went away.
void bye_while_waiting(call_port& port, sip_message const& bye) {
  for (std::list<sip_message>* queue : {&port.policy_queue, &port.state_queue}) {
    for (sip_message const& waiting : *queue) {
      if (waiting.method != m_invite) continue;
      answer_directly(waiting, 487, "Request Terminated");
      port.terminated = true;
      break;
    }
    if (port.terminated) break;
  }
  answer_directly(bye, 200, "Ok");
  srv_send_dialog_hangup(port.key, m_bye);
}

// RFC 3261 14.2: an INVITE that crosses our own open INVITE of the dialog is glare.
bool invite_glare(call_port const& port, sip_message const& request) {
  return request.method == m_invite && port.dialog_established &&
         !port.last_invite_sent.is_empty();
}

void dispatch_by_method(call_port& port, sip_message& request) {
  if (request.method == m_invite) {
    if (invite_glare(port, request)) {
      answer_directly(request, 491, "Request Pending");
      return;
    }
    // Nothing reads the request after this but the port's kept copy.
    port.last_invite.set(std::move(request));
    on_invite(port);
    return;
  }
  str const& method = request.method;
  // A BYE is answered at once from the request itself: a kept copy would be a whole message
  // made and freed for nothing. Any earlier request still kept is over with the dialog.
  if (method == m_bye) {
    port.last_request.clear();
    on_bye(port, request);
    return;
  }
  port.last_request.set(request);
  if (method == m_cancel)
    on_cancel(port, request);
  else if (method == m_info)
    on_info(port, request);
  else if (method == m_refer)
    on_refer(port, request);
  else if (method == m_prack)
    on_prack(port, request);
  else if (method == m_update)
    dialog_answer_update(port, request);
  else if (method == m_options)
    dialog_answer_options(port, request);
  else if (method == m_notify)
    dialog_answer_notify(port, request);
  else
    // RFC 3261 21.5.2: say what we take, as a 405 does.
    dialog_answer_request(port, 501, "Not Implemented", request.cseq, request.method, c_allow,
                          c_port_allow);
}

// An SDP in an ACK answers the offer of our 2xx (RFC 3261 13.2.1). One that cannot be followed
// leaves nothing to talk over: RFC 3261 13.3.1.4 ends such a call with BYE. An ACK that answers
// nothing (a copy of the caller's offer, as some phones send) only has its SDP left unread.
void take_acknowledged_sdp(call_port& port, sip_message const& ack) {
  sdp_fault fault = message_sdp_fault(ack);
  if (fault == sdp_fault::none) {
    dialog_take_message_sdp(port, ack);
    return;
  }
  bool answers = offer_unanswered(port.index);
  if (log_enabled(log_sip, 5))
    log_message(log_sip, 5, str_format("Call %s: %s on the SDP of its ACK: %s", port.key,
                                       answers ? "ending the call" : "nothing read",
                                       sdp_fault_text(fault)));
  if (!answers || port.terminated || port.connect_time.is_zero()) return;
  disconnect(port);
  srv_send_dialog_hangup(port.key, str());
}

// The SDP of a request passed admission. An offer (INVITE, UPDATE) that cannot be answered is
// refused and the dialog stays exactly as it was (RFC 3261 14.2, RFC 3311 5.2); the SDP of any
// other request is left unread. False when the request has been answered.
bool take_request_sdp(call_port& port, sip_message const& request, bool offer_checked) {
  bool offer = request.method == m_invite || request.method == m_update;
  sdp_fault fault = offer && offer_checked ? sdp_fault::none : message_sdp_fault(request);
  if (fault == sdp_fault::none) {
    dialog_take_message_sdp(port, request);
    return true;
  }
  if (offer) {
    refuse_offer(request, fault);
    return false;
  }
  if (log_enabled(log_sip, 5))
    log_message(log_sip, 5, str_format("Call %s: ignoring the SDP of %s: %s", port.key,
                                       request.method, sdp_fault_text(fault)));
  return true;
}

}  // namespace

int info_dtmf_code(str const& value) {
  str text = value.trim(str::lws);
  if (text.is_empty()) return 16;
  str number = text.char_at(0) == '+' ? text.substr_from(1) : text;
  if (number.is_number()) {
    int code = number.to_int();
    return code >= 0 && code <= 16 ? code : -1;
  }
  if (text.length() == 1) {
    char c = char(text.char_at(0));
    if (c == '*') return 10;
    if (c == '#') return 11;
    if (c >= 'A' && c <= 'D') return 12 + (c - 'A');
    if (c >= 'a' && c <= 'd') return 12 + (c - 'a');
  }
  return 16;
}

void refer_outcome(call_port& port, int code, str const& reason) {
  if (port.refer_cseq == 0) return;
  port.refer_cseq = 0;
  port.refer_timer.cancel();
  send_refer_notify(port, str_format("SIP/2.0 %d %s", code, reason),
                    "terminated;reason=noresource");
}

void refer_subscription_expired(str const& key) {
  int index = find_call_port_by_key(key);
  if (index >= 0) refer_outcome(call_ports[index], 503, "Service Unavailable");
}

namespace {

// `waiting`: replayed from the state queue (see handle_waiting_request).
void handle_request_of(call_port& port, sip_message& request, bool waiting) {
  dialog_learn_capabilities(port, request);
  port.remote_source = request.source;
  port.remote_transport = request.transport;
  if (request.method == m_ack) {
    port.last_invite.clear();
    if (!request.sdp_bodies.empty()) take_acknowledged_sdp(port, request);
    return;
  }
  if (dialog_is_own_request(port, request)) {
    answer_directly(request, 482, c_loop_detected);
    return;
  }
  if (request.method == m_bye && port.incoming && !port.state_received) {
    bye_while_waiting(port, request);
    return;
  }
  if (port.incoming && !port.policy_received) {
    ask_policy(port, request);
    return;
  }
  bool passed = false;
  if (port.authenticate(request, &passed)) {
    guard_challenged_call(port);
    return;
  }
  // Only a checked password clears the failures the receive path counted for the source.
  if (passed) report_authentication_result(rtimestamp(), request.source.address, true, str());
  // A request replayed from the state queue is not checked again.
  request.transport_authenticated = true;
  if (!request.sdp_bodies.empty() && !take_request_sdp(port, request, waiting)) return;
  if (port.state_received)
    dispatch_by_method(port, request);
  else
    ask_state(port, request);
}

}  // namespace

void handle_request(call_port& port, sip_message& request) {
  handle_request_of(port, request, false);
}

void handle_waiting_request(call_port& port, sip_message& request) {
  handle_request_of(port, request, true);
}
