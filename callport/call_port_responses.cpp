#include "callport/call_port_responses.h"

#include "bus/events.h"
#include "callport/call_port_dialog_io.h"
#include "callport/call_port_in_dialog.h"
#include "callport/call_port_media_hooks.h"
#include "callport/call_port_sdp.h"
#include "callport/call_port_table.h"
#include "callport/dialog_journal.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "sip/syntax/sip_keywords.h"

namespace {

bool has_body(sip_message const& message) {
  return !message.sdp_bodies.empty() || !message.other_bodies.empty();
}

// Step 1: the response closes one of the port's open requests, chosen by CSeq method alone.
void close_open_request(call_port& port, sip_message const& response) {
  if (response.status < 200) return;
  if (!port.last_request_sent.is_empty() &&
      port.last_request_sent.get().method == response.cseq_method) {
    if (log_enabled(log_sip, 7))
      log_message(log_sip, 7, str_format("Call %s: Clear last request", port.key));
    port.last_request_sent.clear();
  } else if (!port.last_invite_sent.is_empty() &&
             port.last_invite_sent.get().method == response.cseq_method) {
    if (log_enabled(log_sip, 7))
      log_message(log_sip, 7, str_format("Call %s: Clear last INVITE", port.key));
    port.last_invite_sent.clear();
  } else if (log_enabled(log_sip, 8)) {
    log_message(log_sip, 8,
                str_format("Call %s: Response does not correspond to open request", port.key));
  }
}

// RFC 3262 7.2: a reliable provisional response is acknowledged by PRACK.
void acknowledge_reliable(call_port& port, sip_message const& response) {
  for (str const& item : response.get_headers("Require", str(), true)) {
    if (item.trim(str::lws) != "100rel") continue;
    str rseq = response.get_header("RSeq").trim(str::lws);
    dialog_send_prack(port, response.to.tag(),
                      rseq + " " + str(int(response.cseq), 0) + " " + response.cseq_method);
    return;
  }
}

void update_passthrough_of_call(call_port& port) {
  if (!call_port_media.update_passthrough) return;
  if (log_enabled(log_media, 7))
    log_message(log_media, 7, "Determine pass-through mode after receiving response");
  call_port_media.update_passthrough(port.index);
  for (int peer : dialog_connected_ports(port))
    call_port_media.update_passthrough(peer);
}

// A 2xx to our INVITE. False when the answer is not to be reported as itself. `fault` is that
// of its SDP, which was not read when it is not `none`.
bool on_invite_answer(call_port& port, sip_message const& response, sdp_fault fault) {
  str tag = response.to.tag();
  if (port.cancel_sent) {
    // RFC 3261 9.1: the answer crossed our CANCEL; the call is ended with ACK and BYE. It is
    // not reported: the control half asked for this leg to end and must not connect it.
    dialog_send_ack(port, tag);
    dialog_send_bye(port, tag);
    port.invite_pending = false;
    return false;
  }
  bool first_answer = port.connect_time.is_zero();
  port.connect_time = rtimestamp::current();
  port.remote.set_tag(tag);
  dialog_send_ack(port, tag);
  bool report = true;
  if (fault != sdp_fault::none && first_answer) {
    // RFC 3261 13.2.2.4: a 2xx whose answer cannot be used is acknowledged and the call ended
    // with BYE; the control half hears the refusal an unusable offer gets (RFC 3261 21.4.26).
    // An unusable answer to a later INVITE only goes unread: the call keeps its media.
    dialog_send_bye(port, tag);
    srv_send_dialog_response(port.key, 488, "Not Acceptable Here", response.cseq,
                             response.cseq_method, str(), str(), false);
    report = false;
  } else if (dialog_srtp_key_missing(port)) {
    // A secure leg answered without an SRTP key cannot carry the call; the failure is its one
    // report.
    dialog_send_bye(port, tag);
    srv_send_dialog_response(port.key, 415, "Unsupported Media Type", response.cseq,
                             response.cseq_method, str(), str(), false);
    report = false;
  } else {
    update_passthrough_of_call(port);
    journal_dialog_connected(port);
  }
  port.invite_pending = false;
  return report;
}

// A final failure to our INVITE. False when the port follows it as a redirect.
bool on_invite_failure(call_port& port, sip_message& response) {
  if (!response.local_response) dialog_send_ack_failure(port, response.to.tag());
  port.invite_pending = false;
  if (!port.follow_redirect || response.contact.size() != 1 || response.status > 399) return true;
  if (log_enabled(log_sip, 5)) log_message(log_sip, 5, "Redirecting call");
  // Below 300 the dispatch keeps the port for the new INVITE.
  response.status = 299;
  dialog_redirect_target(port, response.contact.front());
  dialog_log_route_set(port, str());
  port.outbound_proxy = str();
  dialog_send_invite(port);
  return false;
}

void on_invite_response(call_port& port, sip_message& response, sdp_fault fault) {
  dialog_learn_response_route(port, response);
  acknowledge_reliable(port, response);
  bool report = true;
  if (response.status >= 200 && response.status < 300)
    report = on_invite_answer(port, response, fault);
  else if (response.status >= 300)
    report = on_invite_failure(port, response);
  if (!report) return;
  str redirect = response.contact.size() == 1 ? response.contact.front().to_text() : str();
  srv_send_dialog_response(port.key, response.status, response.reason, response.cseq,
                           response.cseq_method, dialog_remote_direction(port), redirect,
                           has_body(response));
}

// No codec shared with the offer: the INVITE is refused with 415.
void refuse_codecs(call_port& port) {
  port.state_code = 415;
  port.state_reason = "Unsupported Media Type";
  port.terminated = true;
  disconnect(port);
  srv_send_dialog_hangup(port.key, m_invite);
}

void replay_state_queue(call_port& port) {
  // A replayed request may queue again elsewhere or change the port: replay from a copy.
  std::list<sip_message> waiting;
  waiting.swap(port.state_queue);
  for (sip_message& request : waiting) {
    if (port.is_free()) return;
    handle_waiting_request(port, request);
  }
}

}  // namespace

void handle_response(call_port& port, sip_message& response) {
  close_open_request(port, response);
  // An answer that cannot be followed is not read: RTP must not go to a garbled address.
  sdp_fault fault = message_sdp_fault(response);
  if (fault == sdp_fault::none) {
    dialog_take_message_sdp(port, response);
  } else {
    if (log_enabled(log_sip, 5))
      log_message(log_sip, 5, str_format("Call %s: ignoring the SDP of a %d response: %s",
                                         port.key, response.status, sdp_fault_text(fault)));
    if (response.status >= 200 && response.status < 300) {
      settle_unusable_answer(port.index);
      end_relayed_offer(port, 488, "Not Acceptable Here");
    }
  }
  dialog_learn_capabilities(port, response);
  // Every response is read for this header: its name is made once.
  static str const authentication_info("Authentication-Info"), next_nonce("nextnonce");
  for (str const& item : response.get_headers(authentication_info, str(), true, ',')) {
    str next = sip_param_value(";" + item.trim(str::lws), next_nonce).trim_char('"');
    if (!next.is_empty()) port.auth.take_next_nonce(next);
  }
  if (response.cseq_method == m_invite)
    on_invite_response(port, response, fault);
  else
    dialog_request_finished(port);
}

void set_state_code(call_port& port, int code, str const& reason) {
  if (port.state_code >= 200 && code < 200) return;
  if (code > 1000) {
    code -= 1000;
    port.completed_elsewhere = true;
  }
  int before = port.state_code;
  port.state_code = code;
  port.state_reason = reason;
  if (!port.state_queue.empty()) replay_state_queue(port);
  // A replayed CANCEL or BYE may have ended the INVITE already; nothing more is due then.
  if (port.is_free() || port.terminated || port.state_code == before) return;
  code = port.state_code;
  if (code >= 300) {
    disconnect(port);
  } else if (code < 200 && port.incoming) {
    dialog_renegotiate(port);
    if (!dialog_has_codecs(port)) refuse_codecs(port);
  } else if (code < 200) {
    (void)dialog_shared_codecs(port);
    dialog_write_sdp_media(port);
    dialog_send_invite(port);
  } else if (port.incoming) {
    answer_call(port);
  }
}

void answer_call(call_port& port) {
  if (!dialog_has_codecs(port) && !dialog_shared_codecs(port)) {
    refuse_codecs(port);
    return;
  }
  port.connect_time = rtimestamp::current();
  dialog_renegotiate(port);
  journal_dialog_connected(port);
}

void disconnect(call_port& port) {
  if (!port.connect_time.is_zero()) {
    dialog_send_bye(port, port.remote.tag());
  } else if (port.incoming) {
    dialog_send_response(port, port.state_code, port.state_reason);
    if (port.state_code >= 300) port.terminated = true;
  } else {
    dialog_send_cancel(port);
    port.cancel_sent = true;
  }
  if (call_port_media.send_rtcp_bye) call_port_media.send_rtcp_bye(port.index, "Disconnect Call");
  dialog_reset_local_direction(port);
  port.report_media_timeout = false;
  if (call_port_media.set_rtp_timeout) {
    call_port_media.set_rtp_timeout(port.index, disconnect_grace_s);
  } else {
    // Without the media half's timeout nothing would ever release a port whose far side
    // drops our BYE, CANCEL or failure answer.
    port.end_timer.start_in(sip_thread_queue, rtimestamp::from_seconds(disconnect_grace_s),
                            callback(end_abandoned_port, port.key));
  }
}

void end_abandoned_port(str const& key) {
  int index = find_call_port_by_key(key);
  if (index < 0) return;
  srv_send_dialog_hangup(key, str());
  free_call_port(index);
  log_call_ports();
}
