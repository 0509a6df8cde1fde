// A test bed for the messages a call port sends: the server-half fixture with the media half
// registered (so ports have SDP state), RTP ports inside this folder's own range (32000-32999),
// helpers that make an outgoing or an incoming port, and the wire text of what was sent.
#pragma once

#include <string>
#include <vector>

#include "callport/call_port_media_hooks.h"
#include "callport/call_port_routing.h"
#include "callport/call_port_sdp.h"
#include "callport/server_half_fixture.h"
#include "codecs/codec_registry.h"
#include "core/log.h"
#include "media/media_port.h"
#include "media/media_settings.h"
#include "net/network_config.h"

#ifdef HAVE_REF_libosip2
#include <osipparser2/osip_parser.h>
#endif

namespace outgoing_test {

using server_half_test::sent;
using server_half_test::text_of;

// The header names of a message text, in order (the start line and body left out).
inline std::vector<std::string> header_names(std::string const& text) {
  std::vector<std::string> names;
  size_t line_start = text.find("\r\n");
  while (line_start != std::string::npos) {
    line_start += 2;
    size_t line_end = text.find("\r\n", line_start);
    if (line_end == std::string::npos || line_end == line_start) break;
    std::string line = text.substr(line_start, line_end - line_start);
    names.push_back(line.substr(0, line.find(':')));
    line_start = line_end;
  }
  return names;
}

// The value of the first header of that name in a message text; "" when absent.
inline std::string header_value(std::string const& text, std::string const& name) {
  std::string needle = "\r\n" + name + ": ";
  size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  return text.substr(at, text.find("\r\n", at) - at);
}

// libosip2, a SIP parser nobody here wrote, must take the text: "" when it does, else why not.
inline std::string osip_verdict(std::string const& text) {
#ifdef HAVE_REF_libosip2
  static bool ready = parser_init() == 0;
  if (!ready) return "parser_init failed";
  osip_message_t* m = nullptr;
  osip_message_init(&m);
  int rc = osip_message_parse(m, text.data(), text.size());
  std::string verdict;
  if (rc != 0) {
    verdict = "osip_message_parse failed";
  } else if (!m->call_id || !m->cseq || !m->from || !m->to) {
    verdict = "osip lacks Call-ID, CSeq, From or To";
  } else if (MSG_IS_REQUEST(m) && (!m->req_uri || !m->sip_method)) {
    verdict = "osip found no request line";
  } else {
    // The body length osip counted must be the Content-Length we wrote.
    size_t body_at = text.find("\r\n\r\n");
    size_t body = body_at == std::string::npos ? 0 : text.size() - body_at - 4;
    std::string declared = m->content_length && m->content_length->value
                               ? m->content_length->value : "0";
    if (std::to_string(body) != declared) verdict = "Content-Length " + declared + " but body " +
                                                     std::to_string(body);
  }
  osip_message_free(m);
  return verdict;
#else
  (void)text;
  return "";
#endif
}

// The kept log lines, "text|extra", oldest first.
inline std::vector<std::string> log_texts() {
  std::vector<std::string> out;
  mutex_guard hold(log_mutex);
  for (log_entry const& e : log_entries) out.push_back(text_of(e.text) + "|" + text_of(e.extra));
  return out;
}

// True when a kept log line holds the text.
inline bool logged(std::string const& text) {
  for (std::string const& line : log_texts())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

class outgoing_fixture : public server_half_test::server_half_fixture {
protected:
  void SetUp() override {
    server_half_fixture::SetUp();
    set_log_up(true);
    set_log_to_stderr(false);
    set_log_level(9);
    for (int c = 0; c < log_category_count; c++) set_log_category(c, true);
    set_log_entries_limit(1000);
    init_codecs("0 8 3 2 9 18");
    media_register();
    system_ipv4 = true;
    system_ipv6 = false;
    store_setting(setting::port_begin, "32000");
    store_setting(setting::port_end, "32999");
    store_setting(setting::port_bind4, "127.0.0.1");
    reset_rtp_port_cache();
    reset_routing_log_switch();
    for (setting n : {setting::log_sip_routing, setting::support_update, setting::search_audio,
                      setting::app_user_agent})
      store_setting(n, str());
  }
  void TearDown() override {
    server_half_fixture::TearDown();
    call_port_media = call_port_media_hooks();
    call_port_sdp_media = call_port_sdp_media_hooks();
    ringtone_lookup_hook = nullptr;
    accept_unauthenticated_srtp = false;
    store_setting(setting::port_begin, "");
    store_setting(setting::port_end, "");
    store_setting(setting::port_bind4, "");
    for (setting n : {setting::log_sip_routing, setting::support_update, setting::search_audio,
                      setting::app_user_agent})
      store_setting(n, str());
    reset_rtp_port_cache();
  }

  // An outgoing leg as StartDialog makes it: From 100, To 200 without tag, the request target
  // sip:200@127.0.0.2:5070, no proxy.
  call_port& outgoing(char const* call_id = "out1") {
    int index = alloc_call_port(call_id, "ourtag");
    EXPECT_GE(index, 0);
    setup_call_port(index);
    call_port& port = call_ports[index];
    port.local = name_addr(str("\"Alice\" <sip:100@pbx.example>;tag=ourtag"));
    port.remote = name_addr(str("<sip:200@pbx.example>"));
    port.set_outbound_proxy("sip:200@127.0.0.2:5070", str(), str());
    return port;
  }

  // An incoming leg: a dispatched INVITE (what it sent dropped from `sent`), open in
  // `last_invite` as once the control half has decided.
  call_port& incoming(std::string const& extra = "", std::string const& body = "",
                      char const* transport = "udp") {
    std::string text = request("INVITE", "in1", "f1", "", extra);
    if (!body.empty()) {
      std::string head = text.substr(0, text.size() - std::string("Content-Length: 0\r\n\r\n").size());
      text = head + "Content-Type: application/sdp\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    sent.clear();
    sip_message m = received(text, 2, 5070, transport);
    sip_message const invite = m;  // the dispatch takes `m` over
    travel_forward(m, str(text.c_str()));
    sent.clear();
    int index = find_call_port_by_callid("in1");
    EXPECT_GE(index, 0);
    call_port& port = call_ports[index < 0 ? 0 : index];
    // As after SetDialogState: the INVITE waits for our answer.
    port.last_invite.set(invite);
    return port;
  }

  // The wire text of the n-th message sent (towards 127.0.0.2 over the transport).
  std::string wire(size_t n = 0, char const* transport = "udp") {
    if (n >= sent.size()) return "";
    return text_of(sent[n].to_text(ip_port(server_half_test::loopback(2), 5070),
                                   transport_type::from_text(transport)));
  }

  media_port& media(call_port const& port) { return media_ports[port.index]; }
};

}  // namespace outgoing_test

// Lets GoogleTest print `str` values in failure messages.
inline std::ostream& operator<<(std::ostream& out, str const& value) {
  return out.write(value.data(), value.length());
}
