#include "media/media_port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "callport/call_port_table.h"
#include "core/setting_values.h"
#include "core/ip_text.h"
#include "media/media_settings.h"
#include "media/passthrough.h"
#include "sip/syntax/sip_message.h"
#include "media_fixture.h"
#include "net/log_capture.h"
#include "tests/support/test_support.h"

namespace {

using media_test::media_fixture;

class media_port_test : public media_fixture {};

struct range_case {
  char const* begin;
  char const* end;
  int low;   // lowest port expected
  int high;  // highest port expected
};

TEST_F(media_port_test, rtp_port_is_an_even_pair_inside_the_range) {
  range_case const cases[] = {
      {"31000", "31002", 31000, 31000},  // one pair
      {"31001", "31004", 31002, 31002},  // odd start: never 31000, outside the range
      {"31001", "31005", 31002, 31002}, {"31001", "31007", 31002, 31004},
      {"31001", "31002", 49152, 57342},  // no whole pair: the fallback range
      {"31000", "31000", 49152, 57342},  // equal
      {"31010", "31000", 49152, 57342},  // inverted
      {"", "49200", 49152, 49198},       // empty start
      {"x", "", 49152, 57342},           // neither a number
  };
  for (range_case const& c : cases) {
    store_setting(setting::port_begin, c.begin);
    store_setting(setting::port_end, c.end);
    reset_rtp_port_cache();
    for (int i = 0; i < 200; i++) {
      int port = random_rtp_port();
      EXPECT_EQ(port % 2, 0) << c.begin << ".." << c.end;
      EXPECT_GE(port, c.low) << c.begin << ".." << c.end;
      EXPECT_LE(port, c.high) << c.begin << ".." << c.end;
    }
  }
}

TEST_F(media_port_test, rtp_port_range_is_read_once) {
  store_setting(setting::port_begin, "31100");
  store_setting(setting::port_end, "31102");
  reset_rtp_port_cache();
  EXPECT_EQ(random_rtp_port(), 31100);
  store_setting(setting::port_begin, "31200");
  store_setting(setting::port_end, "31202");
  EXPECT_EQ(random_rtp_port(), 31100);
}

TEST_F(media_port_test, rtp_ports_spread_over_the_range) {
  std::set<int> seen;
  for (int i = 0; i < 400; i++) seen.insert(random_rtp_port());
  // 499 pairs: a generator stuck on a few values would show here.
  EXPECT_GT(seen.size(), 100u);
}

TEST_F(media_port_test, setup_opens_the_pair_and_the_offer_skeleton) {
  system_ipv6 = true;
  store_setting(setting::port_bind6, "::1");
  reset_rtp_port_cache();
  int a = leg("abc");
  ASSERT_GE(a, 0);
  media_port& port = media_ports[a];
  ASSERT_TRUE(port.rtp4.is_open());
  int rtp = port.rtp4.local_port();
  EXPECT_EQ(rtp % 2, 0);
  EXPECT_GE(rtp, 31000);
  EXPECT_LT(rtp + 1, 31999);
  EXPECT_EQ(port.rtcp4.local_port(), rtp + 1);
  // No SDP of ours has named an IPv6 address yet: the IPv6 pair waits until one does.
  EXPECT_FALSE(port.rtp6.is_open());
  EXPECT_FALSE(port.rtcp6.is_open());
  ASSERT_TRUE(sip_hooks.rtp_binding != nullptr);
  (void)sip_hooks.rtp_binding(true);
  ASSERT_TRUE(port.rtp6.is_open());
  EXPECT_EQ(port.rtp6.local_port(), rtp);
  EXPECT_EQ(port.rtcp6.local_port(), rtp + 1);
  EXPECT_GE(port.seq, 16384);
  EXPECT_LE(port.seq, 49151);
  EXPECT_EQ(port.local_key.length(), 30);
  EXPECT_EQ(port.ssrc.length(), 4);
  EXPECT_EQ(port.crypto_suite, "AES_CM_128_HMAC_SHA1_32");
  EXPECT_EQ(port.crypto_tag, 1);
  EXPECT_EQ(port.profile, "RTP/AVP");
  EXPECT_EQ(port.rtp_timeout, 10);  // 5 is below the floor of 10
  ASSERT_EQ(port.local_sdp.media_lines.size(), 1u);
  m_line const& audio = port.local_sdp.media_lines[0];
  EXPECT_EQ(audio.media, "audio");
  EXPECT_EQ(audio.port, str(rtp, 0));
  EXPECT_EQ(audio.direction, "a=sendrecv");
  EXPECT_EQ(port.local_sdp.connection_address, "{x-pre-adrs}");
  free_call_port(a);
  EXPECT_FALSE(port.rtp4.is_open());
  EXPECT_FALSE(port.rtcp6.is_open());
  store_setting(setting::port_bind6, "");
}

// The IPv6 pair of a port opens on the port's own numbers: for every port set up before the
// first IPv6 address an SDP of ours names, at setup for every port after it, and for one port
// whose media goes to an IPv6 peer. Naming IPv4 addresses opens nothing.
TEST_F(media_port_test, the_ipv6_pair_opens_when_an_ipv6_peer_can_use_it) {
  system_ipv6 = true;
  store_setting(setting::port_bind6, "::1");
  reset_rtp_port_cache();
  int a = leg("v6a"), b = leg("v6b");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  (void)sip_hooks.rtp_binding(false);
  EXPECT_FALSE(media_ports[a].rtp6.is_open());
  // Media to an IPv6 peer: that port alone.
  media_ports[a].remote_media = ip_port(parse_ip_address(str("::1")), 31998);
  EXPECT_TRUE(set_rtp_destination(a));
  ASSERT_TRUE(media_ports[a].rtp6.is_open());
  EXPECT_EQ(media_ports[a].rtp6.local_port(), media_ports[a].rtp_port);
  EXPECT_EQ(media_ports[a].rtcp6.local_port(), media_ports[a].rtp_port + 1);
  EXPECT_EQ(media_ports[a].rtp6.destination(), media_ports[a].remote_media);
  EXPECT_FALSE(media_ports[b].rtp6.is_open());
  // An SDP naming an IPv6 address: every port set up so far, then every new one at setup.
  EXPECT_EQ(sip_hooks.rtp_binding(true), parse_ip_address(str("::1")));
  ASSERT_TRUE(media_ports[b].rtp6.is_open());
  EXPECT_EQ(media_ports[b].rtcp6.local_port(), media_ports[b].rtp_port + 1);
  int c = leg("v6c");
  ASSERT_GE(c, 0);
  EXPECT_TRUE(media_ports[c].rtp6.is_open());
  EXPECT_EQ(media_ports[c].rtcp6.local_port(), media_ports[c].rtp_port + 1);
  for (int index : {a, b, c}) free_call_port(index);
  EXPECT_FALSE(media_ports[b].rtp6.is_open());
  store_setting(setting::port_bind6, "");
}

// Without IPv6 nothing opens it, whatever the SDP or the peer.
TEST_F(media_port_test, without_ipv6_no_ipv6_pair_opens) {
  int a = leg("v4only");
  ASSERT_GE(a, 0);
  (void)sip_hooks.rtp_binding(true);
  EXPECT_FALSE(media_ports[a].rtp6.is_open());
  EXPECT_FALSE(open_ipv6_pair(media_ports[a]));
  EXPECT_TRUE(media_ports[a].rtp4.is_open());
  free_call_port(a);
}

TEST_F(media_port_test, busy_range_gives_up_after_ten_tries) {
  // The one pair of the range: its RTCP half is taken by someone else. The pair is one that
  // nothing else on the machine holds now (programs run side by side).
  int pair = -1;
  for (int p = 41000; p < 41998 && pair < 0; p += 2)
    if (test_support::free_port_in(p, p) == p && test_support::free_port_in(p + 1, p + 1) == p + 1)
      pair = p;
  ASSERT_GT(pair, 0);
  store_setting(setting::port_begin, str(pair, 0));
  store_setting(setting::port_end, str(pair + 2, 0));
  reset_rtp_port_cache();
  udp squatter;
  ASSERT_TRUE(squatter.open(pair + 1, str(char(127), char(0), char(0), char(1)), true));
  int a = leg("busy");
  ASSERT_GE(a, 0);
  EXPECT_FALSE(media_ports[a].rtp4.is_open());
  EXPECT_FALSE(media_ports[a].rtcp4.is_open());
  EXPECT_EQ(media_ports[a].local_sdp.media_lines.at(0).port, "0");
  squatter.close();
  // The pair is free again: the next leg gets it.
  int b = leg("free");
  EXPECT_EQ(media_ports[b].rtp4.local_port(), pair);
}

// Every set-up starts from a clean offer skeleton and an empty far description: on a port's
// first use (the table is made before the texts a reset writes) and when the same port comes
// back after a release that left a far description and a changed offer behind.
TEST_F(media_port_test, every_setup_starts_from_clean_descriptions) {
  int a = leg("clean-1");
  ASSERT_GE(a, 0);
  media_port& port = media_ports[a];
  str first_id;
  for (int round = 0; round < 2; round++) {
    sdp_session const& offer = port.local_sdp;
    EXPECT_EQ(offer.origin_user, "-") << round;
    EXPECT_EQ(offer.session_name, "-") << round;
    EXPECT_EQ(offer.timing, "0 0") << round;
    EXPECT_FALSE(offer.sess_id.is_empty()) << round;
    EXPECT_EQ(offer.sess_version, offer.sess_id) << round;
    EXPECT_NE(offer.sess_id, first_id) << round;
    ASSERT_EQ(offer.media_lines.size(), 1u) << round;
    EXPECT_TRUE(offer.media_lines[0].attributes.empty()) << round;
    EXPECT_TRUE(offer.attributes.empty()) << round;
    EXPECT_EQ(port.remote_sdp.origin_user, "-") << round;
    EXPECT_TRUE(port.remote_sdp.media_lines.empty()) << round;
    EXPECT_TRUE(port.remote_sdp.connection_address.is_empty()) << round;
    first_id = offer.sess_id;
    port.remote_sdp.parse(str("v=0\r\no=far 7 7 IN IP4 192.0.2.1\r\ns=x\r\nc=IN IP4 "
                              "192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"));
    port.local_sdp.media_lines[0].attributes.push_back(str("a=rtpmap:0 PCMU/8000"));
    port.local_sdp.media_lines.emplace_back();
    port.local_sdp.sess_version = str("99");
    free_call_port(a);
    // The cursor moves on: take and give back ports until the same one comes again.
    int again = alloc_call_port("clean-2", "t");
    for (int n = 0; n < call_port_count && again != a; n++) {
      free_call_port(again);
      again = alloc_call_port(str_format("clean-%d", n + 3), "t");
    }
    ASSERT_EQ(again, a);
    setup_call_port(again);
  }
}

TEST_F(media_port_test, setup_draws_fresh_keys_and_numbers) {
  int a = leg("k1");
  int b = leg("k2");
  EXPECT_NE(media_ports[a].local_key, media_ports[b].local_key);
  EXPECT_NE(media_ports[a].ssrc, media_ports[b].ssrc);
}

TEST_F(media_port_test, links_are_symmetric_on_connect_and_free) {
  int a = leg("a");
  int b = leg("b");
  int x = leg("x");
  connect_media(a, {"b#t"});
  connect_media(b, {"a#t"});
  EXPECT_EQ(media_ports[a].connected, std::set<int>{b});
  EXPECT_EQ(media_ports[b].connected, std::set<int>{a});
  EXPECT_EQ(find_stream(media_ports[a], b), 0);
  EXPECT_EQ(find_stream(media_ports[b], a), 0);
  // One direction only: x hears a, a does not hear x.
  add_media_peer(a, "x#t");
  EXPECT_EQ(find_stream(media_ports[x], a), 0);
  EXPECT_EQ(find_stream(media_ports[a], x), -1);
  EXPECT_FALSE(media_ports[x].connected.count(a));
  // Unknown keys are skipped.
  connect_media(b, {"a#t", "nobody#t"});
  EXPECT_EQ(media_ports[b].connected, std::set<int>{a});
  update_connected_port(b);
  EXPECT_EQ(media_ports[b].connected_port, a);

  free_call_port(a);
  EXPECT_TRUE(media_ports[b].connected.empty());
  EXPECT_EQ(find_stream(media_ports[b], a), -1);
  EXPECT_EQ(find_stream(media_ports[x], a), -1);
  EXPECT_EQ(media_ports[b].connected_port, -1);
  for (jitter_stream const& s : media_ports[a].streams) EXPECT_EQ(s.source, -1);
}

TEST_F(media_port_test, third_feed_is_recorded_but_not_heard) {
  int a = leg("a");
  int b = leg("b");
  int c = leg("c");
  int d = leg("d");
  add_media_peer(a, "d#t");
  add_media_peer(b, "d#t");
  add_media_peer(c, "d#t");
  EXPECT_EQ(find_stream(media_ports[d], a), 0);
  EXPECT_EQ(find_stream(media_ports[d], b), 1);
  EXPECT_EQ(find_stream(media_ports[d], c), -1);
  EXPECT_TRUE(media_ports[c].connected.count(d));
  remove_media_peer(a, "d#t");
  EXPECT_EQ(find_stream(media_ports[d], a), -1);
  EXPECT_FALSE(media_ports[a].connected.count(d));
}

TEST_F(media_port_test, connected_port_takes_only_valid_indexes) {
  int a = leg("a");
  set_connected_port(a, 512);
  EXPECT_EQ(media_ports[a].connected_port, -1);
  set_connected_port(a, 7);
  EXPECT_EQ(media_ports[a].connected_port, 7);
}

// ---- Media sockets kept open between calls ----

class media_socket_pool_test : public media_fixture {
protected:
  void SetUp() override {
    media_fixture::SetUp();
    saved_age = media_socket_reuse_age;
  }
  void TearDown() override {
    media_socket_reuse_age = saved_age;
    store_setting(setting::tos_rtp, "");
    media_fixture::TearDown();
  }
  static int tos_of(udp const& socket) {
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(socket.fd(), IPPROTO_IP, IP_TOS, &value, &length) != 0) return -1;
    return value & 0xff;
  }
  // Whether a socket of our own can bind the port now, that is, nothing holds it.
  static bool port_is_closed(int number) {
    udp probe;
    return probe.open(number, parse_ip_address(str("127.0.0.1")), false);
  }
  rtimestamp saved_age;
};

// A released pair serves the next call clean: what the old call's peer sent, the error report
// of a datagram it sent, its destination and its type of service are all gone.
TEST_F(media_socket_pool_test, a_released_pair_serves_a_later_call_clean) {
  media_socket_reuse_age = rtimestamp();
  store_setting(setting::tos_rtp, "ef");
  int a = leg("old");
  ASSERT_GE(a, 0);
  media_port& old_port = media_ports[a];
  int number = old_port.rtp_port;
  ASSERT_GT(number, 0);
  EXPECT_EQ(tos_of(old_port.rtp4), 184);
  udp peer, closed;
  ASSERT_TRUE(peer.open(0, parse_ip_address(str("127.0.0.1")), true));
  ASSERT_TRUE(closed.open(0, parse_ip_address(str("127.0.0.1")), true));
  int dead_port = closed.local_port();
  closed.close();
  (void)old_port.rtp4.set_destination(ip_port(parse_ip_address(str("127.0.0.1")), dead_port));
  ASSERT_TRUE(old_port.rtp4.send_str(str("late")));
  free_call_port(a);
  EXPECT_FALSE(old_port.rtp4.is_open());
  EXPECT_EQ(media_socket_pool_pairs(), 1);
  EXPECT_EQ(media_socket_pool_sockets(), 2);
  // Stragglers of the old call reach the pooled pair.
  ASSERT_TRUE(peer.send_to(ip_port(parse_ip_address(str("127.0.0.1")), number), "rtp", 3));
  ASSERT_TRUE(peer.send_to(ip_port(parse_ip_address(str("127.0.0.1")), number + 1), "rtcp", 4));
  ::usleep(20000);
  store_setting(setting::tos_rtp, "");
  int b = leg("new");
  ASSERT_GE(b, 0);
  media_port& port = media_ports[b];
  EXPECT_EQ(port.rtp_port, number);
  EXPECT_EQ(port.rtp4.local_port(), number);
  EXPECT_EQ(port.rtcp4.local_port(), number + 1);
  EXPECT_EQ(port.local_sdp.media_lines[0].port, str(number, 0));
  EXPECT_EQ(media_socket_pool_pairs(), 0);
  pollfd polled[] = {{port.rtp4.fd(), POLLIN, 0}, {port.rtcp4.fd(), POLLIN, 0}};
  EXPECT_EQ(poll(polled, 2, 0), 0);
  EXPECT_TRUE(port.rtp4.destination().is_empty());
  EXPECT_EQ(tos_of(port.rtp4), 0);
  EXPECT_EQ(tos_of(port.rtcp4), 0);
  free_call_port(b);
}

// A pair still sent to after the stragglers of its old call is not handed out again: a far end
// that missed the BYE keeps sending there, and the next call would follow its packets. Whether
// the media thread drained the datagram while the pair was pooled or the set-up found it still
// queued, the pair is closed and the one released after it serves.
TEST_F(media_socket_pool_test, a_pair_still_sent_to_is_closed_not_reused) {
  media_socket_reuse_age = rtimestamp();
  rtimestamp saved_straggle = media_socket_straggle_limit;
  media_socket_straggle_limit = rtimestamp();
  for (bool drained_while_pooled : {true, false}) {
    SCOPED_TRACE(drained_while_pooled ? "drained while pooled" : "found queued at set-up");
    int a = leg("heard"), b = leg("quiet");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    int heard = media_ports[a].rtp_port, quiet = media_ports[b].rtp_port;
    int fd = media_ports[a].rtp4.fd();
    uint64_t serial = media_ports[a].rtp4.open_serial();
    free_call_port(a);
    free_call_port(b);
    ASSERT_EQ(media_socket_pool_pairs(), 2);
    udp peer;
    ASSERT_TRUE(peer.open(0, parse_ip_address(str("127.0.0.1")), true));
    ::usleep(2000);
    ASSERT_TRUE(peer.send_to(ip_port(parse_ip_address(str("127.0.0.1")), heard), "rtp", 3));
    ::usleep(20000);
    if (drained_while_pooled) {
      EXPECT_TRUE(media_socket_pool_drain(fd, serial));
    }
    int c = leg("next");
    ASSERT_GE(c, 0);
    EXPECT_EQ(media_ports[c].rtp_port, quiet);
    EXPECT_EQ(media_socket_pool_pairs(), 0);
    EXPECT_TRUE(port_is_closed(heard));
    free_call_port(c);
    empty_media_socket_pool();
  }
  media_socket_straggle_limit = saved_straggle;
}

// First in, first out: the pair released first serves first.
TEST_F(media_socket_pool_test, the_pair_released_first_serves_first) {
  media_socket_reuse_age = rtimestamp();
  int a = leg("a"), b = leg("b");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  int first = media_ports[a].rtp_port, second = media_ports[b].rtp_port;
  free_call_port(a);
  free_call_port(b);
  int c = leg("c"), d = leg("d");
  EXPECT_EQ(media_ports[c].rtp_port, first);
  EXPECT_EQ(media_ports[d].rtp_port, second);
  free_call_port(c);
  free_call_port(d);
}

// A pair freed a moment ago waits for its age before the pool hands it out unasked; a set-up
// opens a new pair meanwhile. (Five tries: a random number may name the pooled pair itself,
// one time in 499.)
TEST_F(media_socket_pool_test, a_pair_just_released_waits_its_age) {
  media_socket_reuse_age = rtimestamp::from_seconds(3600);
  int reused = 0;
  for (int i = 0; i < 5; i++) {
    int a = leg("young");
    ASSERT_GE(a, 0);
    int number = media_ports[a].rtp_port;
    free_call_port(a);
    int b = leg("next");
    ASSERT_GE(b, 0);
    if (media_ports[b].rtp_port == number) reused++;
    free_call_port(b);
  }
  EXPECT_LT(reused, 5);
}

// A pooled pair is as free as a closed one: a range with room for one pair still serves call
// after call, and when that pair is in use a set-up fails as it always did.
TEST_F(media_socket_pool_test, a_pooled_pair_counts_as_free_in_a_full_range) {
  media_socket_reuse_age = rtimestamp::from_seconds(3600);
  store_setting(setting::port_begin, "31500");
  store_setting(setting::port_end, "31502");
  reset_rtp_port_cache();
  for (int i = 0; i < 3; i++) {
    int a = leg("one");
    ASSERT_GE(a, 0);
    EXPECT_EQ(media_ports[a].rtp_port, 31500) << i;
    if (i == 2) {
      net_test::log_capture log;
      int b = leg("two");
      ASSERT_GE(b, 0);
      EXPECT_EQ(media_ports[b].rtp_port, 0);
      EXPECT_FALSE(media_ports[b].rtp4.is_open());
      EXPECT_TRUE(log.has("Could not allocate new ports!"));
      free_call_port(b);
    }
    free_call_port(a);
  }
  EXPECT_EQ(media_socket_pool_pairs(), 1);
}

// The pool follows the range in effect: a new range closes the pairs of the old one, and new
// calls get ports of the new range only.
TEST_F(media_socket_pool_test, a_new_range_closes_the_pairs_of_the_old) {
  media_socket_reuse_age = rtimestamp();
  int a = leg("a");
  ASSERT_GE(a, 0);
  int number = media_ports[a].rtp_port;
  free_call_port(a);
  ASSERT_EQ(media_socket_pool_pairs(), 1);
  EXPECT_FALSE(port_is_closed(number));
  store_setting(setting::port_begin, "31600");
  store_setting(setting::port_end, "31610");
  reset_rtp_port_cache();
  EXPECT_EQ(media_socket_pool_pairs(), 0);
  EXPECT_TRUE(port_is_closed(number));
  EXPECT_TRUE(port_is_closed(number + 1));
  int b = leg("b");
  ASSERT_GE(b, 0);
  EXPECT_GE(media_ports[b].rtp_port, 31600);
  EXPECT_LT(media_ports[b].rtp_port, 31610);
  free_call_port(b);
}

// Idle pairs are closed once they pass the limit, and the pool never holds more than its
// bound: the pairs released last stay.
TEST_F(media_socket_pool_test, idle_pairs_close_and_the_pool_is_bounded) {
  media_socket_reuse_age = rtimestamp();
  int a = leg("a");
  ASSERT_GE(a, 0);
  int number = media_ports[a].rtp_port;
  free_call_port(a);
  sweep_media_socket_pool(rtimestamp::current());
  EXPECT_EQ(media_socket_pool_pairs(), 1);
  sweep_media_socket_pool(rtimestamp::current() + media_socket_idle_limit +
                          rtimestamp::from_ms(1));
  EXPECT_EQ(media_socket_pool_pairs(), 0);
  EXPECT_TRUE(port_is_closed(number));

  // More legs at once than the pool holds, in a range of their own wide enough that the random
  // choice of a pair (ten tries) cannot run out of free numbers, whatever else runs beside.
  store_setting(setting::port_begin, "12000");
  store_setting(setting::port_end, "19999");
  reset_rtp_port_cache();
  int const legs = media_socket_pool_most + 20;
  std::vector<int> ports;
  for (int i = 0; i < legs; i++) {
    int index = leg(("many" + std::to_string(i)).c_str());
    ASSERT_GE(index, 0);
    ASSERT_GT(media_ports[index].rtp_port, 0);
    ports.push_back(index);
  }
  int last = media_ports[ports.back()].rtp_port;
  for (int index : ports) free_call_port(index);
  EXPECT_EQ(media_socket_pool_pairs(), media_socket_pool_most);
  EXPECT_EQ(media_socket_pool_sockets(), 2 * media_socket_pool_most);
  EXPECT_FALSE(port_is_closed(last));
  empty_media_socket_pool();
  EXPECT_EQ(media_socket_pool_sockets(), 0);
  EXPECT_TRUE(port_is_closed(last));
}

// A pooled pair that had its IPv6 sockets serves an IPv4-only call with those closed, and a
// call that needs IPv6 gets them opened on the pair's numbers.
TEST_F(media_socket_pool_test, a_taken_pair_gets_the_families_the_call_uses) {
  media_socket_reuse_age = rtimestamp();
  system_ipv6 = true;
  store_setting(setting::port_bind6, "::1");
  reset_rtp_port_cache();
  int a = leg("a");
  ASSERT_GE(a, 0);
  int number = media_ports[a].rtp_port;
  media_ports[a].remote_media = ip_port(parse_ip_address(str("::1")), 31998);
  ASSERT_TRUE(set_rtp_destination(a));
  ASSERT_TRUE(media_ports[a].rtp6.is_open());
  free_call_port(a);
  EXPECT_EQ(media_socket_pool_sockets(), 4);
  int b = leg("b");
  ASSERT_GE(b, 0);
  EXPECT_EQ(media_ports[b].rtp_port, number);
  EXPECT_TRUE(media_ports[b].rtp4.is_open());
  EXPECT_FALSE(media_ports[b].rtp6.is_open());
  EXPECT_FALSE(media_ports[b].rtcp6.is_open());
  free_call_port(b);
  // Once an SDP named IPv6, set-ups open both families: the pooled IPv4 pair gets its IPv6 twin.
  (void)sip_hooks.rtp_binding(true);
  int c = leg("c");
  ASSERT_GE(c, 0);
  EXPECT_EQ(media_ports[c].rtp_port, number);
  ASSERT_TRUE(media_ports[c].rtp6.is_open());
  EXPECT_EQ(media_ports[c].rtp6.local_port(), number);
  EXPECT_EQ(media_ports[c].rtcp6.local_port(), number + 1);
  free_call_port(c);
  store_setting(setting::port_bind6, "");
}

}  // namespace
