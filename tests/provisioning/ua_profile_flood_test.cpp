// ua-profile SUBSCRIBEs handled on a SIP thread (srv_run_mutex) while the control half
// (pbx_mutex) reloads pnp.xml and ringtones.xml and a call port reads a tone: every request is
// answered 200 with its NOTIFY from one whole description. Part of the ThreadSanitizer set.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/lock.h"
#include "provisioning/pnp_config.h"
#include "provisioning/ringtones.h"
#include "provisioning/ua_profile.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/server_lock.h"
#include "store/schema.h"
#include "store/table.h"
#include "sip/transport/transport_hooks.h"
#include "core/str_format.h"

namespace {

str description(int n) {
  // Both texts answer vendor "acme"; they differ in the URL and in a second entry.
  return str_format(
      "<plug-and-play><file name=\"acme.cfg\"><pattern>acme.cfg</pattern><vendor>acme</vendor>"
      "<pnp-vendor>acme</pnp-vendor><pnp-url>tftp://{ip-adr}/v%d/{mac}</pnp-url>"
      "<pnp-content-type>application/url</pnp-content-type></file>"
      "<file name=\"other%d.cfg\"><pattern>o%d.cfg</pattern><pnp-vendor>zzz</pnp-vendor></file>"
      "</plug-and-play>",
      n, n, n);
}

str subscribe(int i) {
  return str_format(
      "SUBSCRIBE sip:MAC%%3a0004f2%06d@127.0.0.1 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-%d\r\n"
      "From: <sip:phone@127.0.0.1>;tag=%d\r\nTo: <sip:MAC%%3a0004f2%06d@127.0.0.1>\r\n"
      "Call-ID: flood-%d\r\nCSeq: 1 SUBSCRIBE\r\nContact: <sip:phone@127.0.0.1:5999>\r\n"
      "Event: ua-profile;profile-type=\"device\";vendor=\"ACME\";model=\"x\";version=\"1\"\r\n"
      "Expires: 0\r\nContent-Length: 0\r\n\r\n",
      i, i, i, i, i);
}

TEST(ua_profile_flood, reload_amid_subscribes_is_clean) {
  load_database();
  load_pnp_config(description(0));
  load_ringtones("<ringtones><tone name=\"internal\" type=\"internal\"><vendor>a</vendor></tone>"
                 "</ringtones>");
  route_pending_packet_hook = [](int) {};  // nothing leaves the process
  single_threaded = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, tones{0};
  int const requests = 600;
  std::thread sip([&] {
    for (int i = 0; i < requests; i++) {
      sip_message request(subscribe(i));
      mutex_guard hold(srv_run_mutex);
      size_t before = pending_packets.size();
      handle_pnp(request, request.get_header("Event"), ip_port(str("\x7f\0\0\x01", 4), 5999));
      if (pending_packets.size() == before + 2) answered++;
      if (pending_packets.size() > 100) clear_pending_packets();
    }
  });
  std::thread call_port([&] {
    while (!stop) {
      mutex_guard hold(srv_run_mutex);
      auto const* variants = ringtone_variants("internal");
      if (variants != nullptr && !variants->empty() && !variants->front().text.is_empty())
        tones++;
    }
  });
  for (int n = 1; n <= 100; n++) {
    mutex_guard control(pbx_mutex);
    load_pnp_config(description(n));
    load_ringtones(str_format("<ringtones><tone name=\"internal\" type=\"internal\">"
                              "<vendor>v%d</vendor></tone></ringtones>",
                              n));
  }
  sip.join();
  stop = true;
  call_port.join();
  {
    mutex_guard hold(srv_run_mutex);
    clear_pending_packets();
  }
  single_threaded = 1;
  route_pending_packet_hook = nullptr;
  EXPECT_EQ(answered.load(), requests);
  EXPECT_GT(tones.load(), 0);
}

}  // namespace
