/*
 * Runs the DNS steps of a route against a cache filled by each test, without sockets. A packet
 * holds a list of text steps; the front one is run, takes itself off the list and puts the more
 * specific steps it leads to in its place, from url through naptr, srv and a or aaaa down to a
 * direct "transport address port". Direct steps only record where the packet would go. A name that
 * is not in the cache stops the run with its step still in front, so the tests cache every name a
 * route asks for unless they want it to wait. The last tests check the weighted record order and
 * the text helpers directly.
 */
#include "sip/transport/dns_route.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/sip/transport/dns_route_fixture.h"

namespace {

using route_test::directs;
using route_test::route_fixture;
using route_test::texts;
using strings = std::vector<std::string>;

class dns_route : public route_fixture {};

// Without port and transport a name starts at NAPTR. A port or a transport parameter makes those
// lookups unnecessary and leads straight to the address steps, with 5060 or, for TLS, 5061 where
// no port is given. An address with a transport parameter also goes through the address steps,
// where no query is needed for it.
TEST_F(dns_route, uri_step_produces_the_next_steps) {
  struct case_t {
    char const* uri;
    strings expected;
  };
  std::vector<case_t> const cases = {
      {"sip:example.com:5070", {"a udp example.com 5070", "aaaa udp example.com 5070"}},
      {"sip:192.0.2.7", {"udp 192.0.2.7 5060"}},
      {"sips:192.0.2.7", {"tls 192.0.2.7 5061"}},
      {"sip:[2001:db8::1]:5070", {"udp [2001:db8::1] 5070"}},
      {"sip:192.0.2.7:5080;transport=tcp", {"a tcp 192.0.2.7 5080", "aaaa tcp 192.0.2.7 5080"}},
      {"sip:Example.COM;transport=TLS", {"a tls example.com 5061", "aaaa tls example.com 5061"}},
      {"sip:alice@example.com", {"naptr example.com"}},
      {"sips:example.com", {"naptrs example.com"}},
      {"SIPS:example.com", {"naptr example.com"}},  // the scheme is compared as written
      {"sips:example.com:5071", {"a tls example.com 5071", "aaaa tls example.com 5071"}},
      // A sips URI is reached over TLS only, whatever its transport parameter says.
      {"sips:example.com;transport=tcp", {"a tls example.com 5061", "aaaa tls example.com 5061"}},
      {"sips:example.com;transport=udp", {"a tls example.com 5061", "aaaa tls example.com 5061"}},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.uri);
    steps.clear();
    steps.push_back(str("url ") + str(c.uri));
    steps.push_back(str("udp 192.0.2.99 5060"));  // an older alternative stays behind
    // False means that nothing is being waited for and the run can continue with the new front
    // step.
    EXPECT_FALSE(route_step_url(context, steps.front()));
    strings expected = c.expected;
    expected.push_back("udp 192.0.2.99 5060");
    EXPECT_EQ(texts(steps), expected);
  }
}

TEST_F(dns_route, address_steps_follow_the_enabled_families) {
  system_ipv6 = false;
  steps.push_back(str("url sip:example.com:5070"));
  EXPECT_FALSE(route_step_url(context, steps.front()));
  EXPECT_EQ(texts(steps), strings({"a udp example.com 5070"}));
}

// An address inside an a or aaaa step becomes a direct step when it is IPv4 or in brackets; a bare
// IPv6 address in an a step, or an IPv4 address in an aaaa step, gives none. A step without a port
// gets 5060, also for tls.
TEST_F(dns_route, address_literals_need_no_query) {
  struct case_t {
    char const* step;
    strings expected;
  };
  std::vector<case_t> const cases = {
      {"a udp 2001:db8::1 5060", {}},
      {"aaaa udp 192.0.2.7 5060", {}},
      {"a udp [2001:db8::1] 5070", {"udp [2001:db8::1] 5070"}},
      {"a tls 192.0.2.7", {"tls 192.0.2.7 5060"}},
      {"aaaa tcp [2001:db8::2] 5062", {"tcp [2001:db8::2] 5062"}},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.step);
    steps.clear();
    steps.push_back(str(c.step));
    bool const waiting = str(c.step).starts_with("aaaa") ? route_step_aaaa(context, steps.front())
                                                         : route_step_a(context, steps.front());
    EXPECT_FALSE(waiting);
    EXPECT_EQ(texts(steps), c.expected);
    EXPECT_EQ(failure_code, 500);
    EXPECT_TRUE(failure_reason == "Address Resolution Failed");
  }
  // An empty cache shows that none of the addresses was treated as a name.
  EXPECT_EQ(dns_services.cache_size(), 0);
}

TEST_F(dns_route, name_without_port_goes_naptr_then_srv_then_addresses) {
  // No NAPTR records: the SRV names of every transport, then the domain's own addresses.
  cache("example.com", dns_type_naptr, "");
  cache("_sips._tcp.example.com", dns_type_srv, "");
  cache("_sip._tcp.example.com", dns_type_srv, "10 0 tcp.example.com 5070\r\n");
  cache("_sip._udp.example.com", dns_type_srv, "10 0 udp.example.com 5080\r\n");
  cache("tcp.example.com", dns_type_a, "192.0.2.10");
  cache("tcp.example.com", dns_type_aaaa, "[2001:db8::10]");
  cache("udp.example.com", dns_type_a, "192.0.2.11");
  cache("udp.example.com", dns_type_aaaa, "");
  cache("example.com", dns_type_a, "192.0.2.12");
  cache("example.com", dns_type_aaaa, "");
  EXPECT_EQ(run({"url sip:bob@example.com"}), route_result::exhausted);
  // The SRV target on TCP gives both its families, IPv4 first, then comes the UDP target, and last
  // the domain's own address with the default port 5060.
  EXPECT_EQ(directs, strings({"tcp 192.0.2.10 5070", "tcp [2001:db8::10] 5070",
                              "udp 192.0.2.11 5080", "udp 192.0.2.12 5060"}));
  // The packet number of the fixture is -3; the log shows it without its sign.
  EXPECT_TRUE(log.has("Could not determine destination address on 3"));
}

// Neither NAPTR nor SRV is cached here. If the route asked for them, it would wait and return
// handed_on instead of exhausted.
TEST_F(dns_route, explicit_port_skips_naptr_and_srv) {
  cache("example.com", dns_type_a, "192.0.2.12");
  cache("example.com", dns_type_aaaa, "");
  EXPECT_EQ(run({"url sip:example.com:5099"}), route_result::exhausted);
  EXPECT_EQ(directs, strings({"udp 192.0.2.12 5099"}));
}

// The answer lists priority 20 before 10, and the route must still try 10 first. A target of "."
// means that the service is not offered, so priority 30 gives no step. The last target is an
// address and needs no lookup.
TEST_F(dns_route, srv_records_run_by_priority_and_skip_the_dot_target) {
  cache(
      "_sip._udp.example.com", dns_type_srv,
      "20 0 b.example.com 5070\r\n10 0 a.example.com 5060\r\n30 0 . 0\r\n40 0 192.0.2.40 5090\r\n");
  cache("a.example.com", dns_type_a, "192.0.2.1");
  cache("a.example.com", dns_type_aaaa, "");
  cache("b.example.com", dns_type_a, "192.0.2.2");
  cache("b.example.com", dns_type_aaaa, "");
  EXPECT_EQ(run({"srv udp _sip._udp.example.com"}), route_result::exhausted);
  EXPECT_EQ(directs, strings({"udp 192.0.2.1 5060", "udp 192.0.2.2 5070", "udp 192.0.2.40 5090"}));
}

TEST_F(dns_route, failover_reaches_the_next_target_after_a_send) {
  // A direct step that sends stops the loop; the remaining steps are the alternatives that a
  // later call (retransmissions used up, connection refused) resumes with.
  cache("_sip._udp.example.com", dns_type_srv, "10 0 192.0.2.1 5060\r\n20 0 192.0.2.2 5060\r\n");
  steps.push_back(str("srv udp _sip._udp.example.com"));
  // record_direct takes the step off the list before true stops the run. A handler that returned
  // true with the step still in front would reach the same target again on the next call.
  auto send = [](route_context& c, str const& step) {
    route_test::record_direct(c, step);
    return true;
  };
  EXPECT_EQ(run_route_steps(context, send), route_result::handed_on);
  EXPECT_EQ(directs, strings({"udp 192.0.2.1 5060"}));
  EXPECT_EQ(run_route_steps(context, send), route_result::handed_on);
  EXPECT_EQ(directs, strings({"udp 192.0.2.1 5060", "udp 192.0.2.2 5060"}));
  EXPECT_EQ(run_route_steps(context, send), route_result::exhausted);
}

// Only the real name has address records. The aaaa step must follow the alias as well: if it did
// not, it would wait for a query and the run would not end as exhausted.
TEST_F(dns_route, cname_chain_is_followed_in_the_cache) {
  cache("alias.example.com", dns_type_cname, "real.example.com");
  cache("real.example.com", dns_type_a, "192.0.2.77");
  cache("real.example.com", dns_type_aaaa, "");
  EXPECT_EQ(run({"url sip:alias.example.com:5060"}), route_result::exhausted);
  EXPECT_EQ(directs, strings({"udp 192.0.2.77 5060"}));
}

TEST_F(dns_route, uncached_name_waits_and_the_answer_resumes_the_packet) {
  EXPECT_EQ(run({"a udp slow.example.com 5060", "udp 192.0.2.99 5060"}), route_result::handed_on);
  // The waiting step stays in front, because it is run again once its answer is in the cache; the
  // older alternative remains behind it.
  EXPECT_EQ(texts(steps), strings({"a udp slow.example.com 5060", "udp 192.0.2.99 5060"}));
  int const id = dns_services.pending_id(str("slow.example.com"), dns_type_a);
  ASSERT_NE(id, 0);
  cache("slow.example.com", dns_type_a, "192.0.2.5");
  dns_services.complete_request(id);
  // Completing the request only reports the packet number through the resume callback, which
  // records it here. The test then continues the run itself, as the owner of the packet would.
  EXPECT_EQ(route_test::resumed, std::vector<int>({-3}));
  EXPECT_EQ(run_route_steps(context, &route_test::record_direct), route_result::exhausted);
  EXPECT_EQ(directs, strings({"udp 192.0.2.5 5060", "udp 192.0.2.99 5060"}));
  EXPECT_EQ(passes, 4);  // the waiting pass, the answered pass and the two direct steps
}

TEST_F(dns_route, empty_name_fails_its_step_at_once) {
  // The resolver never answers an empty name; waiting would hold the call for its whole
  // transaction timeout.
  for (char const* step : {"naptr ", "a udp  5060", "srv udp ", "url sip:"}) {
    SCOPED_TRACE(step);
    steps.clear();
    directs.clear();
    // Reaching the direct step behind the empty one shows that the step was dropped; a waiting
    // step would have kept it from being recorded.
    EXPECT_EQ(run({step, "udp 192.0.2.99 5060"}), route_result::exhausted);
    EXPECT_EQ(directs, strings({"udp 192.0.2.99 5060"}));
  }
  EXPECT_EQ(dns_services.pending_id(str(""), dns_type_naptr), 0);
}

TEST_F(dns_route, unknown_transport_ends_with_address_resolution_failed) {
  EXPECT_EQ(run({"url sip:example.com;transport=sctp"}), route_result::exhausted);
  EXPECT_TRUE(directs.empty());
  EXPECT_EQ(failure_code, 500);
  EXPECT_TRUE(failure_reason == "Address Resolution Failed");
  EXPECT_TRUE(log.has("Unknown transport layer sctp"));
  // Cleared so that the second check cannot be met by the message from the first run. The two runs
  // end with different reasons, Failed from the address steps and Problem from the srv step.
  log.reset();
  EXPECT_EQ(run({"srv sctp _sip._sctp.example.com"}), route_result::exhausted);
  EXPECT_TRUE(failure_reason == "Address Resolution Problem");
  EXPECT_TRUE(log.has("Unknown transport layer sctp"));
}

TEST_F(dns_route, unknown_step_kind_is_dropped) {
  EXPECT_EQ(run({"bogus x", "udp 192.0.2.1 5060"}), route_result::exhausted);
  EXPECT_TRUE(log.has("Internal error: Unknown DNS resolve type bogus"));
  EXPECT_EQ(directs, strings({"udp 192.0.2.1 5060"}));
}

TEST_F(dns_route, a_packet_runs_at_most_51_steps) {
  // An answer that names its own host would loop for ever.
  cache("loop.example.com", dns_type_a, "loop.example.com");
  EXPECT_EQ(run({"a udp loop.example.com 5060"}), route_result::too_many_passes);
  // The pass that exceeds the limit is counted before it is refused: 51 steps run and the counter
  // stops at 52.
  EXPECT_EQ(passes, 52);
  EXPECT_TRUE(log.has("Cannot route packet 3 (too many iterations): a udp loop.example.com 5060"));
}

// The steps run out as for other methods, with the same result, but the usual log line is left out
// for this method.
TEST_F(dns_route, discover_ends_quietly) {
  context.method = str("DISCOVER");
  EXPECT_EQ(run({"udp 192.0.2.1 5060"}), route_result::exhausted);
  EXPECT_FALSE(log.has("Could not determine destination address"));
}

// ---- Record ordering ------------------------------------------------------------------------

int fixed_draw_value = 0;
// order_dns_records takes a plain function without arguments, so the value to draw is handed over
// through a variable.
int fixed_draw() { return fixed_draw_value; }

// A fixed start value gives the same sequence on every run, so the statistics below cannot fail by
// chance from time to time. The unsigned arithmetic wraps as the generator needs. The shift drops
// the lowest bit, which merely alternates in such a generator, and keeps the result non-negative.
unsigned lcg_state = 12345;
int seeded_draw() {
  lcg_state = lcg_state * 1103515245u + 12345u;
  return static_cast<int>((lcg_state >> 1) & 0x7fffffff);
}

std::string first_target(std::vector<str> const& lines) {
  return lines.empty() ? std::string()
                       : std::string(lines.front().field(2, ' ').data(),
                                     lines.front().field(2, ' ').length());
}

// Priorities are 16-bit values, so 70000 and -1 are dropped along with the empty line, leaving
// three of the five records. The order between a and b is left open, as they share a priority.
TEST(dns_record_order, lower_priority_first_and_out_of_range_dropped) {
  std::vector<str> const out = order_dns_records(
      str("20 5 c 1\r\n10 5 a 1\r\n70000 5 x 1\r\n-1 5 y 1\r\n10 5 b 1\r\n\r\n"), &fixed_draw);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[2].field(2, ' ') == "c");
  EXPECT_TRUE(out[0].field(0, ' ') == "10" && out[1].field(0, ' ') == "10");
}

// The choice adds up the weights in answer order and takes the first record whose sum reaches the
// draw. With zero in front its sum is 0, which only a draw of 0 meets; with heavy in front the sum
// is 100 at once and covers every draw, 0 included.
TEST(dns_record_order, zero_weight_is_taken_only_for_a_zero_draw) {
  fixed_draw_value = 0;
  EXPECT_EQ(first_target(order_dns_records(str("10 0 zero 1\r\n10 100 heavy 1\r\n"), &fixed_draw)),
            "zero");
  for (int draw : {1, 100, 32767, 32768 + 5}) {
    fixed_draw_value = draw;
    EXPECT_EQ(
        first_target(order_dns_records(str("10 0 zero 1\r\n10 100 heavy 1\r\n"), &fixed_draw)),
        "heavy");
  }
  for (int draw : {0, 1, 32767}) {
    fixed_draw_value = draw;
    EXPECT_EQ(
        first_target(order_dns_records(str("10 100 heavy 1\r\n10 0 zero 1\r\n"), &fixed_draw)),
        "heavy");
  }
  // Only zero weights: answer order.
  fixed_draw_value = 777;
  std::vector<str> const zeros = order_dns_records(str("10 0 a 1\r\n10 0 b 1\r\n"), &fixed_draw);
  ASSERT_EQ(zeros.size(), 2u);
  EXPECT_EQ(first_target(zeros), "a");
}

TEST(dns_record_order, weighted_choice_matches_the_weights_over_many_draws) {
  // RFC 2782: within one priority each target comes first with probability weight / total.
  struct case_t {
    char const* answer;
    std::map<std::string, double> share;
  };
  // The last row adds up to 4 * 65535 = 262140, so the total and the scaling of the draw must work
  // beyond 16 bits.
  std::vector<case_t> const cases = {
      {"10 50 a 1\r\n10 50 b 1\r\n", {{"a", 0.5}, {"b", 0.5}}},
      {"10 10 a 1\r\n10 30 b 1\r\n10 60 c 1\r\n", {{"a", 0.1}, {"b", 0.3}, {"c", 0.6}}},
      {"10 65535 a 1\r\n10 65535 b 1\r\n10 65535 c 1\r\n10 65535 d 1\r\n",
       {{"a", 0.25}, {"b", 0.25}, {"c", 0.25}, {"d", 0.25}}},
  };
  // With 20000 draws a share of 0.5 has a standard deviation of about 0.0035, so the tolerance of
  // 0.015 is a little over four of them.
  int const draws = 20000;
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.answer);
    // Restarted for each row, so a row gives the same counts whatever rows come before it.
    lcg_state = 12345;
    std::map<std::string, int> firsts;
    for (int i = 0; i < draws; i++) {
      std::vector<str> const out = order_dns_records(str(c.answer), &seeded_draw);
      ASSERT_EQ(out.size(), c.share.size());
      firsts[first_target(out)]++;
    }
    for (auto const& [target, share] : c.share)
      EXPECT_NEAR(firsts[target] / double(draws), share, 0.015) << target;
  }
}

TEST(dns_route_text, literal_tests) {
  EXPECT_TRUE(is_ipv6_literal(str("::")));
  EXPECT_TRUE(is_ipv6_literal(str("2001:DB8::1")));
  EXPECT_FALSE(is_ipv6_literal(str("1234")));
  EXPECT_FALSE(is_ipv6_literal(str("::ffff:192.0.2.1")));
  EXPECT_FALSE(is_ipv6_literal(str("[::1]")));
  EXPECT_TRUE(is_ipv4_quad(str("192.0.2.1")));
  EXPECT_TRUE(is_ipv4_quad(str("...")));
  EXPECT_TRUE(is_ipv4_quad(str("999.1.1.1")));
  EXPECT_FALSE(is_ipv4_quad(str("192.0.2")));
  EXPECT_FALSE(is_ipv4_quad(str("a.b.c.d")));
  EXPECT_TRUE(route_step_word(str("a udp  5060"), 2).is_empty());
  EXPECT_TRUE(route_step_word(str("a udp  5060"), 3) == "5060");
  EXPECT_TRUE(route_step_word(str("naptr\r\n"), 0) == "naptr");
}

}  // namespace
