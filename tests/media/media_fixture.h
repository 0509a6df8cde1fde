// The server-half test bed with the media half registered, the codecs known and an RTP port
// range inside the media tests' own ports (31000-31999).
#pragma once

#include <ostream>

#include "callport/call_port_media_hooks.h"
#include "callport/server_half_fixture.h"
#include "codecs/codec_registry.h"
#include "media/media_port.h"
#include "media/media_settings.h"
#include "net/network_config.h"

namespace media_test {

class media_fixture : public server_half_test::server_half_fixture {
protected:
  void SetUp() override {
    server_half_fixture::SetUp();
    init_codecs("0 8 3 2 9 18");
    media_register();
    system_ipv4 = true;
    system_ipv6 = false;
    store_setting(setting::port_begin, "31000");
    store_setting(setting::port_end, "31999");
    store_setting(setting::port_bind4, "127.0.0.1");
    store_setting(setting::timeout_connected, "5");
    reset_rtp_port_cache();
  }
  void TearDown() override {
    server_half_fixture::TearDown();
    call_port_media = call_port_media_hooks();
    store_setting(setting::port_begin, "");
    store_setting(setting::port_end, "");
    store_setting(setting::port_bind4, "");
    reset_rtp_port_cache();
  }
  // A set-up leg "<call_id>#t".
  int leg(char const* call_id) {
    int index = alloc_call_port(call_id, "t");
    if (index >= 0) setup_call_port(index);
    return index;
  }
};

}  // namespace media_test

// Lets GoogleTest print `str` values in failure messages.
inline std::ostream& operator<<(std::ostream& out, str const& value) {
  return out.write(value.data(), value.length());
}
