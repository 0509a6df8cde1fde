#include "callport/call_port_requests.h"

#include <cstring>
#include <optional>
#include <utility>

#include "callport/call_port_routing.h"
#include "callport/call_port_sdp.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/text_concat.h"
#include "core/time_value.h"
#include "net/access_list.h"
#include "sip/registrar/trunk.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_steps.h"

void trace_sip(call_port& port, str const& text, char const* direction, str const& peer) {
  // A long call (re-INVITEs, INFO digits, session refreshes) must not grow the trace without
  // end: it lives in the port and is mailed whole. The first messages, which set the call up,
  // are the ones worth keeping.
  static str const note = concat_text({"(SIP trace cut at ", int(max_sip_trace), " octets)\r\n"});
  int32_t length = port.trace.length();
  if (length >= note.length() && port.trace.substr_from(length - note.length()) == note) return;
  str line = concat_text({direction, ": ", peer, " (", int(text.length()), " octets)\r\n"});
  if (length + line.length() + text.length() + note.length() > max_sip_trace) {
    port.trace += note;  // nothing follows the note
    return;
  }
  port.trace += line;
  port.trace += text;
}

// ---- The messages a port sends ----------------------------------------------------------------

str const c_port_supported("100rel, replaces, norefersub");
str const c_port_allow_events("refer");
str const c_port_allow("INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE");
str const c_port_accept("application/sdp");

namespace {

str const c_application_sdp("application/sdp");
str const c_completed_elsewhere("SIP;cause=200;text=\"Call completed elsewhere\"");

// Writers for the statistics headers, which go into every BYE and its answer: each puts its
// text at p, which has room for it, and returns the end.
char* put_text(char* p, char const* text) {
  while (*text) *p++ = *text++;
  return p;
}
char* put_int(char* p, int value) { return p + decimal_digits(value, p); }
// As "%u" writes it.
char* put_unsigned(char* p, uint32_t value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) *p++ = digits[--n];
  return p;
}

// The headers of every INVITE, re-INVITE, UPDATE and response to an INVITE, in this order.
void add_offer_headers(sip_message& message) {
  message.add_header(c_supported, c_port_supported);
  message.add_header(c_allow_events, c_port_allow_events);
  message.add_header(c_allow, c_port_allow);
  message.add_header(c_accept, c_port_accept);
  message.add_header(c_user_agent, port_user_agent());
}

// Whether the attributes hold a direction line; the four are ten bytes each.
bool has_direction_line(std::vector<str> const& attributes) {
  for (str const& attribute : attributes) {
    if (attribute.length() != 10) continue;
    char const* p = attribute.peek();
    if (memcmp(p, "a=sendrecv", 10) == 0 || memcmp(p, "a=sendonly", 10) == 0 ||
        memcmp(p, "a=recvonly", 10) == 0 || memcmp(p, "a=inactive", 10) == 0)
      return true;
  }
  return false;
}

void attach_sdp(sip_message& message, sdp_session const& sdp) {
  message.content_type = c_application_sdp;
  message.sdp_bodies.clear();
  sdp_session& body = message.sdp_bodies.emplace_back(sdp);
  // The SDP writer writes attribute lines only, and the parser keeps direction lines apart:
  // without this a hold (RFC 3264 8.4), ours or a relayed one, would never reach the far side.
  for (m_line& line : body.media_lines)
    if (!line.direction.is_empty() && !has_direction_line(line.attributes))
      line.attributes.push_back(line.direction);
}

void strip_crypto(sdp_session& sdp) {
  for (m_line& line : sdp.media_lines) {
    auto removed =
        std::erase_if(line.attributes, [](str const& a) { return a.starts_with("a=crypto:"); });
    // A secure profile without a key would be refused by the far side (RFC 4568 5.1.1).
    if (removed > 0 && line.profile == m_line::m_rtp_savp) line.profile = m_line::m_rtp_avp;
  }
}

// A name-addr of the text that keeps the tag of `old`.
name_addr keeping_tag(str const& text, name_addr const& old) {
  name_addr value(text);
  value.set_tag(old.tag());
  return value;
}

// RFC 3262 3: the first RSeq of a response stream is random in 1 .. 2^31 - 1.
uint32_t first_rseq() {
  str bytes = random_bytes(4);
  uint32_t value = (uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
                    uint32_t(bytes[3])) & 0x3fffffffu;
  return value + 1;  // at most 2^30, so a long run of reliable provisionals never wraps
}

// The CSeq number send_packet gave the request it has just stored.
uint32_t sent_cseq(sip_message const& request) {
  if (!pending_packets.empty()) {
    sip_message const& newest = pending_packets.begin()->second.message;
    if (newest.request && newest.call_id == request.call_id && newest.method == request.method)
      return newest.cseq;
  }
  auto found = dialog_cseqs.find(request.call_id);
  if (found == dialog_cseqs.end()) return request.cseq;
  if (request.method == m_invite || request.method == m_cancel || request.method == m_ack)
    return uint32_t(found->second.invite_cseq);
  return uint32_t(found->second.counter - 1);
}

}  // namespace

str port_user_agent() {
  // Every INVITE, UPDATE and answer to an INVITE names it: made again only when the setting
  // changes. One per thread, as both SIP threads write messages.
  struct kept_agent {
    str setting, text;
  };
  thread_local kept_agent kept;
  str value = get_setting(setting::app_user_agent);
  if (kept.text.is_empty() || value != kept.setting) {
    kept.text = value + "/4.0.0.3204";
    kept.setting = value;
  }
  return kept.text;
}

sip_message call_port::new_request(str const& method) const {
  str call_id = call_id_length > 0 ? key.left(call_id_length) : key.field(0, '#');
  sip_message request(method, local, remote, call_id, method);
  request.cseq = 0;
  request.max_forwards = 70;
  return request;
}

void call_port::send_request(sip_message& request) {
  add_identity(request);
  bool untagged = false;
  if (!apply_route(request, &untagged)) return;
  if (request.method != m_cancel) set_contact(request, contact_user(request.from));
  if (untagged || outbound_proxy_set) request.outbound_proxy = outbound_proxy;
  request.transaction_timeout = request_timeout;
  request.socket_key = local_socket;
  request.auth_user = username;
  request.auth_password = password;
  if (!auth.header.is_empty()) {
    str value = next_authorization(request.method, request.request_uri.to_text());
    if (!value.is_empty()) request.add_header(auth.header, value);
  }
  request.port_index = index;
  kept_message* kept = nullptr;
  if (request.method == m_invite) {
    if (!last_invite_sent.is_empty() && log_enabled(log_sip, 5))
      log_message(log_sip, 5, str_format("Call %s: Last INVITE request not finished", key));
    kept = &last_invite_sent;
  } else if (request.method != m_ack) {
    if (!last_request_sent.is_empty() && log_enabled(log_sip, 5))
      log_message(log_sip, 5, str_format("Call %s: Last request not finished", key));
    kept = &last_request_sent;
  }
  if (kept == nullptr) {
    // Nothing keeps an ACK: the transport takes it over.
    send_packet(std::move(request));
    return;
  }
  // One record serves as the port's kept request and as the transport's request to send
  // again with credentials; the caller's own becomes the transport's copy to change.
  auto given = std::make_shared<sip_message>(request);
  send_packet_shared(given, std::move(request));
  // The transport numbered the request; the kept copy must carry that number, or the loop
  // check and the matching of responses would compare against CSeq 0. It is kept only after
  // the send, as a local failure of the send must not clear it.
  given->cseq = sent_cseq(*given);
  kept->set(std::move(given));
}

void call_port::send_invite() {
  dialog_established = true;
  sip_message invite = new_request(m_invite);
  call_port_sdp_state media;
  if (call_port_sdp_media.state && call_port_sdp_media.state(index, media) && media.local_sdp) {
    attach_sdp(invite, *media.local_sdp);
    if (media.offer_state) *media.offer_state = 3;
  }
  add_offer_headers(invite);
  if (!alert_info.is_empty()) add_ringtone_header(invite, alert_info, user_agent);
  if (!diversion.is_empty() && (trunk.is_empty() || follow_redirect))
    invite.add_header(c_diversion, diversion);
  if (!related_call_id.is_empty()) invite.add_header(c_related_call, related_call_id);
  if (!picture.is_empty()) invite.add_header(c_call_info, str_format("<%s>;purpose=icon", picture));
  invite_pending = true;
  send_request(invite);
}

void call_port::send_update() {
  if (state_code <= 100) return;
  if (state_code >= 300) {
    if (log_enabled(log_sip, 8))
      log_message(log_sip, 8,
                  str_format("Update: Don't update codecs because call is in state %d", state_code));
    return;
  }
  if (status_is_ringing(state_code) && !trunk.is_empty()) {
    assert_locked(srv_run_mutex, "srvtrunks");
    auto found = srvtrunks.find(trunk);
    if (found != srvtrunks.end() && found->second.ring180) {
      send_response(180, c_ringing);
      return;
    }
  }
  call_port_sdp_state media;
  bool has_media = call_port_sdp_media.state && call_port_sdp_media.state(index, media) &&
                   media.offer_state && media.local_sdp && media.codecs;
  if (!has_media) return;
  if (passthrough_sdp_mode == 0 && media.codecs->empty()) return;
  int32_t& offer = *media.offer_state;
  if (offer == 0 || offer == 2 || offer == 3) {
    offer = 3;
  } else if (offer == 1) {
    offer = state_code <= 199 ? 4 : 5;
  } else if (offer == 4 && state_code > 199) {
    offer = 5;
    if (!last_invite.is_empty()) {
      send_sdp_response(state_code, state_reason, *media.local_sdp);
      return;
    }
  }
  if (passthrough_sdp_mode == 0 && (offer == 4 || offer == 5)) choose_send_codec();
  // The message takes its own copy of the SDP: the port's is only read.
  bool const passing = passthrough_sdp_mode == 2 || passthrough_sdp_mode == 3;
  // Made only when relaying: a description made empty draws a session id of its own.
  std::optional<sdp_session> passed;
  if (passing) passed.emplace(passthrough_sdp());
  sdp_session const& sdp = passing ? *passed : *media.local_sdp;
  if (!last_invite.is_empty()) {
    send_sdp_response(state_code, state_reason, sdp);
    return;
  }
  str method;
  if (peer_supports_update) {
    method = m_update;
  } else if (state_code > 199) {
    dialog_established = true;
    method = m_invite;
  } else {
    return;  // a ringing dialog whose far side cannot take UPDATE stays as it is
  }
  sip_message request = new_request(method);
  attach_sdp(request, sdp);
  add_offer_headers(request);
  send_request(request);
}

void call_port::send_ack(str const& far_tag) {
  remote.set_tag(far_tag);
  sip_message ack = new_request(m_ack);
  send_request(ack);
}

void call_port::send_ack_failure(str const& far_tag) {
  sip_message ack = new_request(m_ack);
  ack.invite_transaction = true;
  if (!far_tag.is_empty() && ack.to.tag().is_empty()) ack.to.set_tag(far_tag);
  send_request(ack);
}

void call_port::send_cancel() {
  if (!invite_pending) return;
  sip_message cancel = new_request(m_cancel);
  // RFC 3326: the CANCEL says why, like the BYE (another leg answered, or a media timeout).
  if (completed_elsewhere)
    cancel.add_header(c_reason, c_completed_elsewhere);
  else if (!reason_header.is_empty())
    cancel.add_header(c_reason, reason_header);
  // The CANCEL goes where the INVITE went (RFC 3261 9.1), under the empty tag's target.
  cancel.to.set_tag(str());
  cancel.invite_transaction = true;
  send_request(cancel);
}

void call_port::send_prack(str const& far_tag, str const& rack) {
  remote.set_tag(far_tag);
  sip_message prack = new_request(m_prack);
  prack.set_header(c_rack, rack);
  send_request(prack);
}

void call_port::send_bye(str const& far_tag) {
  sip_message bye = new_request(m_bye);
  remote.set_tag(far_tag);
  bye.to.set_tag(far_tag);
  add_rtp_statistics(bye);
  if (!reason_header.is_empty()) bye.add_header(c_reason, reason_header);
  send_request(bye);
}

void call_port::add_rtp_statistics(sip_message& request) const {
  call_port_sdp_state media;
  bool has_media = call_port_sdp_media.state && call_port_sdp_media.state(index, media);
  auto count = [](uint32_t const* value) { return value ? *value : 0u; };
  rtimestamp now = rtimestamp::current();
  int64_t rx_seconds = setup_time.is_zero() ? 0 : rtimestamp::seconds_since(now, setup_time);
  int64_t tx_seconds = connect_time.is_zero() ? 0 : rtimestamp::seconds_since(now, connect_time);
  int underruns = has_media && media.rx_underruns ? *media.rx_underruns : 0;
  static str const rx_name("RTP-RxStat"), tx_name("RTP-TxStat");
  char rx[96];
  char* p = put_text(rx, "Dur=");
  p = put_int(p, int(rx_seconds));
  p = put_text(p, ",Pkt=");
  p = put_unsigned(p, has_media ? count(media.rx_packets) : 0u);
  p = put_text(p, ",Oct=");
  p = put_unsigned(p, has_media ? count(media.rx_octets) : 0u);
  p = put_text(p, ",Underun=");
  p = put_int(p, underruns);
  request.set_header(rx_name, str(rx, int(p - rx)));
  char tx[64];
  p = put_text(tx, "Dur=");
  p = put_int(p, int(tx_seconds));
  p = put_text(p, ",Pkt=");
  p = put_unsigned(p, has_media ? count(media.tx_packets) : 0u);
  p = put_text(p, ",Oct=");
  p = put_unsigned(p, has_media ? count(media.tx_octets) : 0u);
  request.set_header(tx_name, str(tx, int(p - tx)));
}

void call_port::send_aoc(str const& text) {
  sip_message info = new_request(m_info);
  info.add_header("AOC", text);
  send_request(info);
}

void call_port::send_info_dtmf(int digit) {
  if (digit >= '0' && digit <= '9') digit -= '0';
  char signal = 'F';
  if (digit >= 0 && digit <= 9)
    signal = char('0' + digit);
  else if (digit == 10)
    signal = '*';
  else if (digit == 11)
    signal = '#';
  else if (digit >= 12 && digit <= 15)
    signal = char('A' + digit - 12);
  sip_message info = new_request(m_info);
  info.content_type = "application/dtmf-relay";
  info.other_bodies.push_back(str_format("Signal=%c\r\nDuration=160\r\n", signal));
  send_request(info);
}

void call_port::send_identity_update(str const& from, str const& to, bool only) {
  if (peer_supports_callerid) {
    sip_message info = new_request(m_info);
    info.content_type = "message/sipfrag";
    info.other_bodies.push_back("From: " + from + "\r\nTo: " + to + "\r\n");
    send_request(info);
  } else if (peer_supports_from_change && !only) {
    local = keeping_tag(from, local);
    remote = keeping_tag(to, remote);
    sip_message request = new_request(peer_supports_update ? m_update : m_info);
    send_request(request);
  }
}

void call_port::set_from_to(str const& from, str const& to) {
  if (!peer_supports_from_change) return;
  local = keeping_tag(from, local);
  remote = keeping_tag(to, remote);
}

void call_port::send_sdp_response(int status, str const& reason, sdp_session const& sdp) {
  if (last_invite.is_empty()) return;
  sip_message const& invite = last_invite.get();
  sip_message response(status, reason, invite);
  set_response_contact(response);
  attach_sdp(response, sdp);
  // RFC 4568 8.3: SDES keys go only where the signalling is encrypted. The writer leaves them
  // out of requests over UDP and TCP; a response returns the way its INVITE came.
  if (invite.transport.value != transport_type::tls) strip_crypto(response.sdp_bodies.front());
  add_invite_response_headers(response);
  send_packet(std::move(response));
}

void call_port::send_response(int status, str const& reason) {
  if (last_invite.is_empty()) return;
  sip_message response(status, reason, last_invite.get());
  set_response_contact(response);
  add_invite_response_headers(response);
  send_packet(std::move(response));
}

void call_port::add_invite_response_headers(sip_message& response) {
  add_offer_headers(response);
  if (peer_supports_100rel && response.status > 100 && response.status <= 199) {
    // RFC 3262 3: each reliable provisional response carries an RSeq one higher than the last.
    rseq = rseq == 0 ? first_rseq() : rseq + 1;
    response.add_header(c_require, c_100rel);
    response.add_header(c_rseq, str_format("%u", rseq));
  }
  if (!picture.is_empty())
    response.add_header(c_call_info, str_format("<%s>;purpose=icon", picture));
}

void call_port::answer_request(int status, str const& reason, uint32_t cseq, str const& method,
                               str const& header, str const& value) {
  if (last_request.is_empty()) return;
  sip_message const& request = last_request.get();
  if (request.cseq != cseq || request.cseq_method != method) return;
  sip_message response(status, reason, request);
  set_response_contact(response);
  response.add_header(c_user_agent, port_user_agent());
  if (!header.is_empty()) response.add_header(header, value);
  send_packet(std::move(response));
  if (status > 199) last_request.clear();
}

void call_port::answer_options(sip_message const& request) {
  answer_request(200, "Ok", request.cseq, request.cseq_method);
}

void call_port::answer_notify(sip_message const& request) {
  answer_request(200, "Ok", request.cseq, request.cseq_method);
}

bool call_port::is_own_request(sip_message const& request) const {
  auto same = [&](kept_message const& kept) {
    if (kept.is_empty()) return false;
    sip_message const& sent = kept.get();
    return sent.cseq == request.cseq && sent.method == request.method &&
           sent.from.tag() == request.from.tag();
  };
  return same(last_invite_sent) || same(last_request_sent);
}
