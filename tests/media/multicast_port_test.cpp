// Media-only ports (multicast paging): a fixed destination and codec, its own sockets closed,
// what it hears of the caller leaving through the multicast sockets, and a life as long as the
// caller is heard.
#include <gtest/gtest.h>

#include "callport/call_port_media_hooks.h"
#include "media/media_timeouts.h"
#include "rtp_fixture.h"

using namespace media_test;

namespace {

class multicast_port : public rtp_fixture {
protected:
  void SetUp() override {
    rtp_fixture::SetUp();
    if (multicast_ports4.empty()) open_multicast_ports();
    ASSERT_FALSE(multicast_ports4.empty());
    // Leg b becomes the media-only port, as StartDialog with a MediaDestination makes it; its
    // "destination" is the phone's address (the multicast sockets send to any address).
    call_port_media.set_media_destination(b, at_b);
    call_port_media.set_fixed_codec(b, local_codec(8));
    call_port_media.set_fixed_destination_mode(b);
  }
};

TEST_F(multicast_port, takes_the_fixed_destination_and_codec_and_closes_its_sockets) {
  media_port const& port = media_ports[b];
  EXPECT_TRUE(port.multicast_mode);
  EXPECT_FALSE(port.send_ipv4);
  EXPECT_FALSE(port.send_ipv6);
  EXPECT_EQ(port.rtp_destination, at_b);
  EXPECT_EQ(port.send_codec, codec_alaw);
  EXPECT_EQ(port.remote_codecs.get_payload_type(codec_alaw), 8);
  EXPECT_LT(port.rtp4.fd(), 0);
  EXPECT_LT(port.rtcp4.fd(), 0);
}

// The caller's packets reach the destination through a multicast socket, in the port's own
// numbering, transcoded to the fixed codec.
TEST_F(multicast_port, relays_what_it_hears_through_the_multicast_sockets) {
  call_port_media.add_media_peer(a, call_ports[b].key);
  start_rtp(b);
  for (int n = 0; n < 10; n++)
    receive_rtp(a, rtp(0, uint16_t(100 + n), uint32_t(160 * n), 0x11223344u, str(char(0x7F), 160), n == 0),
                at_a, at_ms(20 * n));
  for (int n = 0; n < 12; n++) next_rtp_batch();
  std::vector<str> got = drain(phone_b);
  ASSERT_FALSE(got.empty());
  rtp_out first = parse(got.front());
  EXPECT_EQ(first.pt(), 8);
  EXPECT_EQ(first.ssrc, read_be32_at(reinterpret_cast<uint8_t const*>(media_ports[b].ssrc.data())));
}

// Nothing ever arrives on a media-only port: it is ended only when its caller has not been
// heard for the RTP timeout.
TEST_F(multicast_port, lives_as_long_as_its_source_is_heard) {
  call_port_media.add_media_peer(a, call_ports[b].key);
  set_rtp_timeout(b, 10);
  rtimestamp now = rtimestamp::current();
  media_ports[a].last_media_time = now + rtimestamp::from_seconds(30);
  rtp_hangup_at(b, now + rtimestamp::from_seconds(35));
  EXPECT_FALSE(call_ports[b].is_free()) << "the caller was heard 5 s ago";
  rtp_hangup_at(b, now + rtimestamp::from_seconds(41));
  EXPECT_TRUE(call_ports[b].is_free());
}

}  // namespace
