// The SIP message trace; see sip_trace.h.
#include "sip/syntax/sip_trace.h"

#include "core/ip_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/setting_values.h"

call_port_trace_fn call_port_trace = nullptr;

namespace {

int const call_port_count = 512;

// The switch for a message, chosen by the method it is (or answers).
setting switch_for(str const& cseq_method) {
  if (cseq_method == m_register) return setting::log_sip_register;
  if (cseq_method == m_subscribe || cseq_method == m_notify || cseq_method == m_publish ||
      cseq_method == m_message)
    return setting::log_sip_subnot;
  if (cseq_method == m_options) return setting::log_sip_options;
  return setting::log_sip_dialog;
}

bool watched(str const& peer) {
  str list = get_setting(setting::log_sip_watchlist);
  if (list.trim(str::lws).is_empty()) return false;
  // The peer is transport:host:port; drop the transport, then the port.
  str host = host_part(peer.field_rest(1, ':'));
  for (int i = 0;; i++) {
    str word = list.field(i, ' ');
    if (word.is_empty()) return false;
    if (host_part(word) == host) return true;
  }
}

}  // namespace

bool sip_trace_wanted(sip_message const& message, str const& peer) {
  if (get_setting_switch(switch_for(message.cseq_method))) return true;
  return watched(peer);
}

namespace {

// False when no peer could make the message wanted: its switch is off and nothing is watched.
bool sip_trace_possible(sip_message const& message) {
  if (get_setting_switch(switch_for(message.cseq_method))) return true;
  return !get_setting_blank(setting::log_sip_watchlist);
}

}  // namespace

void log_sip_message(sip_message const& message, str const& peer, str const& direction,
                     str const& text) {
  if (!sip_trace_wanted(message, peer)) return;
  int level = get_setting_int(setting::log_sip_level);
  if (log_enabled(log_sip, level))
    log_message(log_sip, level, str_format("SIP %s %s:", direction, peer), text);
  if (message.port_index >= 0 && message.port_index < call_port_count && call_port_trace)
    call_port_trace(message.port_index, text, direction, peer);
}

bool sip_trace_may_take(int port_index) {
  bool const to_port = port_index >= 0 && port_index < call_port_count && call_port_trace;
  return to_port || log_enabled(log_sip, get_setting_int(setting::log_sip_level));
}

void log_sip_message(sip_message const& message, ip_port const& peer, str const& transport,
                     str const& direction, str const& text) {
  if (!sip_trace_may_take(message.port_index)) return;
  // Most messages are traced nowhere: their peer's text is not made for them.
  if (!sip_trace_possible(message)) return;
  log_sip_message(message, peer.to_text_with_transport(transport), direction, text);
}
