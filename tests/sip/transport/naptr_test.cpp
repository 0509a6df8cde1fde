/*
 * Feeds prepared NAPTR answers to route_step_naptr and compares the route steps it leaves. A step
 * is a line of blank-separated words whose first word is its kind; a NAPTR step is replaced by
 * srv, address or url steps, depending on the record's flag and service and on the mode. Answers
 * are put into dns_services beforehand, and steps, cache and log live on within a test, so tests
 * with several cases clear what would spill over. Two of the enum tests go on into the loop that
 * runs the steps, and the last test checks the flag and service parsers alone.
 */
#include "sip/transport/naptr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sip/transport/dns_route_fixture.h"

namespace {

using route_test::route_fixture;
using route_test::texts;
using strings = std::vector<std::string>;

class naptr : public route_fixture {
protected:
  // Runs one NAPTR-kind step against a cached answer and gives the steps it leaves.
  strings steps_after(char const* step, char const* answer, naptr_mode mode) {
    // The answer has to be cached under the name the step will ask for, which is the word after
    // the kind: "example.com" in "naptr example.com".
    str const domain = route_step_word(str(step), 1);
    dns_services.add_entry(domain, str(answer), 300, dns_type_naptr);
    // Goes in front of whatever steps the test has already queued, so the result also shows what
    // becomes of those.
    steps.push_front(str(step));
    // False is expected for records that offer nothing as well; the outcome is read from the steps
    // alone.
    EXPECT_FALSE(route_step_naptr(context, steps.front(), mode));
    return texts(steps);
  }
};

// A record reads order, preference, flags, service, regular expression, replacement, with "-" for
// an empty field. The service gives the transport (SIP+D2U udp, SIP+D2T tcp, SIPS+D2T tls) and the
// flag the kind of step: "s" makes an srv step, "a" one address step per family with the port
// filled in, 5061 for tls.
TEST_F(naptr, records_become_steps) {
  struct case_t {
    char const* name;
    char const* answer;
    naptr_mode mode;
    strings expected;
  };
  std::vector<case_t> const cases = {
      {"one udp srv record",
       "10 0 s SIP+D2U - _sip._udp.example.com\r\n",
       naptr_mode::plain,
       {"srv udp _sip._udp.example.com"}},
      // RFC 3403: lower order first, whatever the answer order.
      {"order decides",
       "20 0 s SIP+D2T - _sip._tcp.example.com\r\n10 0 s SIP+D2U - _sip._udp.example.com\r\n",
       naptr_mode::plain,
       {"srv udp _sip._udp.example.com", "srv tcp _sip._tcp.example.com"}},
      // Preference is an order too (lower first), not a weight.
      {"preference decides within an order",
       "10 20 s SIP+D2T - _sip._tcp.example.com\r\n10 10 s SIPS+D2T - _sips._tcp.example.com\r\n",
       naptr_mode::plain,
       {"srv tls _sips._tcp.example.com", "srv tcp _sip._tcp.example.com"}},
      {"address flag",
       "10 0 a SIPS+D2T - sip.example.com\r\n",
       naptr_mode::plain,
       {"a tls sip.example.com 5061", "aaaa tls sip.example.com 5061"}},
      {"sips over udp offers nothing",
       "10 0 s SIPS+D2U - x.example.com\r\n",
       naptr_mode::plain,
       {}},
      {"e-mail offers nothing",
       "10 0 u E2U+email:mailto !^.*$!mailto:a@b! .\r\n",
       naptr_mode::plain,
       {}},
      {"dot replacement offers nothing", "10 0 s SIP+D2U - .\r\n", naptr_mode::plain, {}},
      {"flags in lower case",
       "10 0 S sip+d2u - _sip._udp.example.com\r\n",
       naptr_mode::plain,
       {"srv udp _sip._udp.example.com"}},
      // RFC 3263 4.1: a sips URI takes only the TLS services.
      {"secure takes only tls",
       "10 0 s SIP+D2U - _sip._udp.example.com\r\n20 0 s SIPS+D2T - _sips._tcp.example.com\r\n",
       naptr_mode::secure,
       {"srv tls _sips._tcp.example.com"}},
      {"secure with no tls service",
       "10 0 s SIP+D2T - _sip._tcp.example.com\r\n",
       naptr_mode::secure,
       {}},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same domain, and steps left by one case would trail behind those of the
    // next.
    dns_services.clear();
    steps.clear();
    EXPECT_EQ(steps_after("naptr example.com", c.answer, c.mode), c.expected);
  }
}

// An empty answer is cached here, meaning that the domain has no NAPTR records. In plain mode all
// three SRV names are tried, tls first, then the domain's own addresses over udp at 5060; in
// secure mode only tls remains, at 5061. The aaaa step comes before the a step here, the reverse
// of the order an "a" record gives.
TEST_F(naptr, domain_without_records_falls_back_to_srv_then_addresses) {
  EXPECT_EQ(steps_after("naptr example.com", "", naptr_mode::plain),
            strings({"srv tls _sips._tcp.example.com", "srv tcp _sip._tcp.example.com",
                     "srv udp _sip._udp.example.com", "aaaa udp example.com 5060",
                     "a udp example.com 5060"}));
  steps.clear();
  EXPECT_EQ(steps_after("naptrs example.com", "", naptr_mode::secure),
            strings({"srv tls _sips._tcp.example.com", "aaaa tls example.com 5061",
                     "a tls example.com 5061"}));
  steps.clear();
  // Without IPv6 the aaaa step is left out; the srv step stays, as it is not tied to a family.
  system_ipv6 = false;
  EXPECT_EQ(steps_after("naptrs example.com", "", naptr_mode::secure),
            strings({"srv tls _sips._tcp.example.com", "a tls example.com 5061"}));
}

TEST_F(naptr, p_flag_is_logged) {
  // In plain mode the record still yields a url step from its replacement field, whereas the same
  // flag in an enum lookup below yields none. The log line is expected in both.
  EXPECT_EQ(
      steps_after("naptr example.com", "10 0 p SIP+D2U - sip:x@example.com\r\n", naptr_mode::plain),
      strings({"url sip:x@example.com"}));
  EXPECT_TRUE(log.has("P Flag on NAPTR record ignored"));
  steps.clear();
  dns_services.clear();
  // The same message is expected again below, and the line logged by the first lookup would
  // satisfy that check.
  log.reset();
  EXPECT_EQ(steps_after("enum 3.2.1.e164.arpa", "10 0 p E2U+sip - sip:x@example.com\r\n",
                        naptr_mode::enum_lookup),
            strings({}));
  EXPECT_TRUE(log.has("P Flag on NAPTR record ignored"));
  dns_services.clear();
  steps.clear();
  EXPECT_EQ(
      steps_after("naptr example.com", "10 0 - SIP+D2U - x.example.com\r\n", naptr_mode::plain),
      strings({}));
  EXPECT_TRUE(log.has("NAPTR: No flag set"));
}

TEST_F(naptr, enum_record_rewrites_the_request_uri_and_replaces_the_steps) {
  // This step is queued behind the enum step and must be gone afterwards: a matching enum record
  // replaces the whole list instead of adding to it.
  steps.push_back(str("udp 192.0.2.99 5060"));
  EXPECT_EQ(steps_after("enum 3.2.1.0.3.9.4.e164.arpa",
                        "100 10 u E2U+sip !^\\+49(.*)$!sip:\\1@voip.example.com! .\r\n",
                        naptr_mode::enum_lookup),
            strings({"url sip:30123@voip.example.com"}));
  // The request URI is already rewritten by the step itself, before the url step it leaves has
  // run.
  EXPECT_TRUE(request_uri.to_text() == "sip:30123@voip.example.com");
}

TEST_F(naptr, enum_the_most_preferred_record_decides) {
  // Both records have order 100, so preference decides: 10 beats 20 although it comes later in the
  // answer. Only the winner leaves a step, while plain mode turns each usable record into one.
  EXPECT_EQ(steps_after("enum 3.2.1.0.3.9.4.e164.arpa",
                        "100 20 u E2U+sip !^.*$!sip:backup@example.com! .\r\n"
                        "100 10 u E2U+sip !^.*$!sip:primary@example.com! .\r\n",
                        naptr_mode::enum_lookup),
            strings({"url sip:primary@example.com"}));
  EXPECT_TRUE(request_uri.to_text() == "sip:primary@example.com");
}

TEST_F(naptr, enum_srv_record_is_dropped_by_the_srv_step) {
  // The service E2U+sip names no transport, so the srv step carries "?" in its place.
  EXPECT_EQ(steps_after("enum 3.2.1.e164.arpa", "10 0 s E2U+sip - _sip._udp.example.com\r\n",
                        naptr_mode::enum_lookup),
            strings({"srv ? _sip._udp.example.com"}));
  // The loop logs the unknown transport, drops the step and has nothing left to try.
  EXPECT_EQ(run_route_steps(context, &route_test::record_direct), route_result::exhausted);
  EXPECT_TRUE(log.has("Unknown transport layer ?"));
}

TEST_F(naptr, enum_step_from_the_loop_warns_about_a_missing_plus) {
  // The user part has no leading "+", which is what the warning expected at the end is about.
  request_uri.assign(str("sip:4930123@example.com"));
  // Once the enum lookup finds nothing, the SRV names and then the addresses of the same domain
  // may be asked for. Each has an empty answer cached, so the run ends as exhausted.
  dns_services.add_entry(str("3.2.1.e164.arpa"), str(), 300, dns_type_naptr);
  dns_services.add_entry(str("_sips._tcp.3.2.1.e164.arpa"), str(), 300, dns_type_srv);
  dns_services.add_entry(str("_sip._tcp.3.2.1.e164.arpa"), str(), 300, dns_type_srv);
  dns_services.add_entry(str("_sip._udp.3.2.1.e164.arpa"), str(), 300, dns_type_srv);
  dns_services.add_entry(str("3.2.1.e164.arpa"), str(), 300, dns_type_a);
  dns_services.add_entry(str("3.2.1.e164.arpa"), str(), 300, dns_type_aaaa);
  EXPECT_EQ(run({"enum 3.2.1.e164.arpa"}), route_result::exhausted);
  EXPECT_TRUE(
      log.has("ENUM: Routing call to Request-URI 4930123 (leading '+' missing in the dial plan?)"));
}

TEST(naptr_text, flags_and_services) {
  // Letters count in either case, and one that is no known flag, here "x", is passed over without
  // spoiling the others.
  naptr_flags const f = parse_naptr_flags(str("sAux"));
  EXPECT_TRUE(f.s && f.a && f.u && !f.p);
  EXPECT_TRUE(parse_naptr_flags(str("P")).p);
  EXPECT_FALSE(parse_naptr_flags(str("-")).s);
  EXPECT_TRUE(naptr_service_is_sip(str("SIP+D2U")));
  EXPECT_TRUE(naptr_service_is_sip(str("E2U+sip")));
  EXPECT_TRUE(naptr_service_is_sip(str("sips+D2T")));
  // An empty part between the separators does not hide the "SIP" after it.
  EXPECT_TRUE(naptr_service_is_sip(str("E2U::+SIP")));
  EXPECT_FALSE(naptr_service_is_sip(str("E2U+email:mailto")));
  // The name has to match as a whole: "SIPX" merely begins with "SIP" and is refused.
  EXPECT_FALSE(naptr_service_is_sip(str("SIPX+D2U")));
  EXPECT_FALSE(naptr_service_is_sip(str("-")));
}

}  // namespace
