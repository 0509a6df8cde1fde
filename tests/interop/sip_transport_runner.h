// The SIP transport's threads inside an interop test program: the port settings, the start
// with a wait for the UDP sockets, and the stop after the last test, so that the program ends
// normally (static destructors and the leak check run with no SIP thread left).
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/lock.h"
#include "core/str.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/sip_threads.h"
#include "core/setting_values.h"

namespace sip_transport_runner {

// The SIP UDP, TCP and TLS ports ("address:port" texts, empty for none), with port checks off.
inline void store_port_settings(str const& udp, str const& tcp, str const& tls) {
  store_setting(setting::ip_sip_udp_port, udp);
  store_setting(setting::ip_sip_tcp_port, tcp);
  store_setting(setting::ip_sip_tls_port, tls);
  store_setting(setting::sip_mcast_net, "false");
}

// Starts the SIP threads and waits, at most 2 s, until the UDP sockets are open.
inline void start_and_wait() {
  single_threaded = 0;
  if (start_sip_threads() != 0) ADD_FAILURE() << "the SIP threads could not be started";
  for (int i = 0; i < 200; i++) {
    {
      mutex_guard lock(srv_run_mutex);
      if (!sip_udp_ports.empty()) return;
    }
    usleep(10000);
  }
}

class stop_after_last_test : public ::testing::Environment {
public:
  void TearDown() override { EXPECT_TRUE(stop_sip_threads()); }
};

}  // namespace sip_transport_runner
