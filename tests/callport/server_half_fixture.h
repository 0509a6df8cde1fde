// A test bed for the server half above the transport: every message handed to send_packet is
// captured instead of routed, the transport's tables and the call ports start empty, and the
// bus's control queue is emptied, so a test can call the dispatch and read what was answered
// and what was reported.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "callport/call_port_dispatch.h"
#include "callport/call_port_table.h"
#include "core/str_format.h"
#include "net/access_list.h"
#include "sip/registrar/trunk.h"
#include "sip/syntax/sip_message.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"
#include "core/setting_values.h"

namespace server_half_test {

inline std::vector<sip_message> sent;

inline void capture(int number) {
  auto it = pending_packets.find(number);
  if (it != pending_packets.end()) sent.push_back(it->second.message);
}

inline str loopback(int last = 1) { return str(char(127), char(0), char(0), char(last)); }
// An address of an office network: unlike loopback, one the blacklist may block.
inline str lan_address(int last) { return str(char(10), char(0), char(0), char(last)); }

// The events posted to the control half, as envelope texts, oldest first; the queue is emptied.
inline std::vector<std::string> take_events() {
  std::vector<std::string> out;
  ctrl_queue_mutex.lock();
  for (bus_entry const& e : ctrl_queue)
    out.emplace_back(e.envelope.data(), size_t(e.envelope.length()));
  ctrl_queue.clear();
  ctrl_queue_network_waiting = 0;
  ctrl_queue_mutex.unlock();
  return out;
}

inline std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

class server_half_fixture : public ::testing::Test {
protected:
  void SetUp() override {
    srv_run_mutex.lock();
    sent.clear();
    reset_transport_tables();
    dialog_cseqs.clear();
    route_pending_packet_hook = capture;
    for (call_port& p : call_ports)
      if (!p.is_free()) free_call_port(p.index);
    call_port_index.clear();
    call_port_index2.clear();
    srvtrunks.clear();
    trunk::index_hash.clear();
    trunk::index_callid.clear();
    reset_admission_state();
    access_list_clear();
    for (setting n : {setting::max_udp_invite, setting::loop_detection, setting::performance_limit,
                      setting::sip_mcast_net})
      store_setting(n, str());
    (void)take_events();
  }

  void TearDown() override {
    for (call_port& p : call_ports)
      if (!p.is_free()) free_call_port(p.index);
    reset_transport_tables();
    route_pending_packet_hook = nullptr;
    (void)take_events();
    srv_run_mutex.unlock();
  }

  // Requests come from the office network instead of loopback (for the blacklist's tests).
  bool lan_sources = false;

  // A received request as the transport hands it on: parsed, source set, port preset.
  sip_message received(std::string const& text, int source_last = 2, int port = 5070,
                       char const* transport = "udp") {
    sip_message m{str(text.c_str())};
    m.source = ip_port(lan_sources ? lan_address(source_last) : loopback(source_last), port);
    m.transport = transport_type::from_text(transport);
    m.socket_key = "udp:127.0.0.1:5060";
    m.port_index = find_call_port(m.call_id, m.to.tag());
    return m;
  }

  // Dispatches one request and returns the responses it produced.
  std::vector<sip_message> forward(std::string const& text, int source_last = 2) {
    sent.clear();
    sip_message m = received(text, source_last);
    travel_forward(m, str(text.c_str()));
    return sent;
  }

  // A request text; `to_tag` and `extra` headers optional.
  static std::string request(std::string const& method, std::string const& call_id,
                             std::string const& from_tag = "f1", std::string const& to_tag = "",
                             std::string const& extra = "", int cseq = 1,
                             std::string const& uri = "sip:100@127.0.0.1") {
    return method + " " + uri +
           " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK-" +
           call_id + std::to_string(cseq) + method +
           "\r\n"
           "From: <sip:200@127.0.0.2>;tag=" +
           from_tag + "\r\nTo: <sip:100@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) +
           "\r\nCall-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
           "\r\nContact: <sip:200@127.0.0.2:5070>\r\n" + extra + "Content-Length: 0\r\n\r\n";
  }
};

}  // namespace server_half_test
