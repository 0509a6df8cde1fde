// The server half of the exchange inside a dialog interop test program: the SIP threads on one
// UDP port, the call ports, the media half (SDP, RTP ports in the program's own range) and the
// scripted control side, whose thread takes the events from ctrl_queue and posts its replies to
// srv_queue as the real control half does. `run_tests` starts it all, runs the tests and stops
// the stand-in and the SIP threads again.
#pragma once

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "callport/call_port_dispatch.h"
#include "callport/control_standin.h"
#include "codecs/codec_registry.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "media/media_port.h"
#include "sip/transport/listening_ports.h"
#include "tests/interop/sip_transport_runner.h"

namespace dialog_runner {

inline std::atomic<bool> standin_stop{false};

// SIP on 127.0.0.1:`sip_port`, RTP ports in [rtp_begin, rtp_begin + 1000).
inline int run_tests(int sip_port, int rtp_begin) {
  sip_transport_runner::store_port_settings(str_format("127.0.0.1:%d", sip_port), "", "");
  store_setting(setting::port_begin, str(rtp_begin, 0));
  store_setting(setting::port_end, str(rtp_begin + 999, 0));
  init_codecs("0 8");
  register_sip_address_lookup();
  callport_register();
  media_register();
  control_standin::install();
  std::thread standin([] {
    while (!standin_stop) {
      control_standin::pump_to_queue();
      usleep(2000);
    }
  });
  sip_transport_runner::start_and_wait();
  ::testing::AddGlobalTestEnvironment(new sip_transport_runner::stop_after_last_test);
  int result = RUN_ALL_TESTS();
  standin_stop = true;
  standin.join();
  return result;
}

}  // namespace dialog_runner
