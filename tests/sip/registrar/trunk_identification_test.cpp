// Identification of the trunk of an incoming request: line value, the rule table in its order
// of preference, the tie-break by name, direction, and the domain-name rule's source check.
#include <gtest/gtest.h>

#include "callport/server_half_fixture.h"
#include "crypto/md5.h"
#include "net/dns_message.h"
#include "net/dns_resolver.h"
#include "sip/registrar/trunk.h"

namespace {

using namespace server_half_test;

// Runs find_trunk over trunks placed straight into srvtrunks and compares the name it returns,
// with the empty string meaning no trunk. dns_services is cleared before and after each test
// because the domain-name rule reads cached DNS answers, and one left over could change which
// trunk a later test finds.
class trunk_identification : public server_half_fixture {
public:
  void SetUp() override {
    server_half_fixture::SetUp();
    dns_services.clear();
  }
  void TearDown() override {
    dns_services.clear();
    server_half_fixture::TearDown();
  }

  // Creates the entry on first use, keyed by the same text as its name. Tests hold the returned
  // reference while they add more trunks, so srvtrunks has to be a container whose insertions
  // leave existing elements in place. After srvtrunks.clear() the reference is dead.
  trunk& add(char const* name) {
    trunk& t = srvtrunks[str(name)];
    t.name = name;
    return t;
  }

  // An INVITE to `uri` from <sip:from> at 127.0.0.`source`:`port` over `transport`.
  std::string identify(std::string const& uri, int source = 2, int port = 5070,
                       char const* transport = "udp",
                       std::string const& from = "200@127.0.0.2") {
    std::string text = request("INVITE", "c1", "f1", "", "", 1, uri);
    // The searched text is 19 characters long, which is the count given to replace. If the
    // fixture's request ever stops containing it, find returns npos and replace throws, so the
    // test fails instead of running with the wrong sender.
    size_t at = text.find("<sip:200@127.0.0.2>");
    text.replace(at, 19, "<sip:" + from + ">");
    sip_message m = received(text, source, port, transport);
    return text_of(find_trunk(m));
  }
};

TEST_F(trunk_identification, line_value_wins_from_any_source_and_direction) {
  trunk& a = add("a");
  a.ensure_call_id();
  a.direction = "o";
  add("b").addresses = {"udp:127.0.0.2:5070"};
  EXPECT_EQ(identify("sip:100@127.0.0.1;line=" + text_of(a.line)), "a");
  EXPECT_EQ(identify("sip:100@127.0.0.1;line=deadbeef"), "b");  // unknown line: the scan
}

// A line value made up from the trunk's row number, sent from an address that is not the
// trunk's, identifies no trunk, whether the trunk has a UUID or takes its line from the
// installation key; the trunk's own value still does from anywhere.
TEST_F(trunk_identification, line_made_up_from_the_row_number_finds_no_trunk) {
  // The key is global and is put back at the end. The checks in between are EXPECTs, which carry
  // on after a failure; an ASSERT would return early and leave the changed key to later tests.
  str const saved_key = trunk_line_key;
  trunk_line_key = str("0123456789abcdef0123456789abcdef");
  trunk& with_uuid = add("1");
  with_uuid.uuid = "urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  trunk& imported = add("2");
  for (trunk* t : {&with_uuid, &imported}) {
    t->addresses = {"udp:127.0.0.9:5060"};
    t->ensure_call_id();
  }
  for (char const* name : {"1", "2"}) {
    SCOPED_TRACE(name);
    str const digest = md5_hex(str(name));
    // 32 digits are the whole MD5 text, 8 and 16 are prefixes of it, so a line of any of these
    // lengths derived from the name alone is covered.
    for (int digits : {8, 16, 32})
      EXPECT_EQ(identify("sip:100@127.0.0.1;line=" + text_of(digest.left(digits))), "");
    EXPECT_EQ(identify("sip:100@127.0.0.1;line=" + text_of(srvtrunks.at(str(name)).line)),
              name);
  }
  trunk_line_key = saved_key;
}

// One table over the rules and their order: each row sets up trunks and names the winner.
TEST_F(trunk_identification, rules_pick_in_their_order_of_preference) {
  struct row {
    char const* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // fixture as their argument.
    void (*setup)(trunk_identification&);
    std::string uri;
    int source, port;
    char const* transport;
    std::string from;
    char const* expected;
  };
  row const rows[] = {
      {"DID beats every other rule, whatever the name order",
       [](trunk_identification& f) {
         // Both trunks match by address and port, and a tie would go to "1" as the larger name.
         // Only the DID can make "0" win.
         f.add("1").addresses = {"udp:127.0.0.2:5070"};
         trunk& t = f.add("0");
         t.addresses = {"udp:127.0.0.2:5070"};
         // The dialled 030123456 is compared in global form: the leading 0 goes, 49 is put in
         // front, and +4930123456 results.
         t.dids = {"+4930123456"};
         t.country_code = "49";
         t.area_code = "30";
       },
       "sip:030123456@127.0.0.1", 2, 5070, "udp", "x@h", "0"},
      {"from: account@registrar",
       [](trunk_identification& f) {
         f.add("9").addresses = {"udp:127.0.0.2:5070"};
         // "0" has the source address but the wrong port, and the smaller name. It would lose to
         // "9" on both counts, so its win shows that the From rule ranks above address/port.
         trunk& t = f.add("0");
         t.addresses = {"udp:127.0.0.2:5099"};
         t.account = "4711";
         t.registrar = "sip.example";
       },
       "sip:100@127.0.0.1", 2, 5070, "udp", "4711@sip.example", "0"},
      {"from fails when the registrar carries a port",
       [](trunk_identification& f) {
         f.add("9").addresses = {"udp:127.0.0.2:5070"};
         trunk& t = f.add("0");
         t.addresses = {"udp:127.0.0.2:5099"};
         t.account = "4711";
         // The From host is sip.example without a port, so it differs from this text and the
         // choice falls to "9" by address and port.
         t.registrar = "sip.example:5060";
       },
       "sip:100@127.0.0.1", 2, 5070, "udp", "4711@sip.example", "9"},
      {"user rule needs an address-literal Request-URI host",
       [](trunk_identification& f) {
         f.add("9").addresses = {"udp:127.0.0.2:5070"};
         trunk& t = f.add("0");
         t.addresses = {"udp:127.0.0.2:5099"};
         t.account = "100";
       },
       "sip:100@127.0.0.1", 2, 5070, "udp", "x@h", "0"},
      {"user rule fails for a host name",
       [](trunk_identification& f) {
         f.add("9").addresses = {"udp:127.0.0.2:5070"};
         trunk& t = f.add("0");
         t.addresses = {"udp:127.0.0.2:5099"};
         t.account = "100";
       },
       "sip:100@pbx.example", 2, 5070, "udp", "x@h", "9"},
      {"address/port and domain over address and domain",
       [](trunk_identification& f) {
         // Both trunks carry the requested domain and the source address; only "0" also has port
         // 5070. "9" would win a tie, so the port must count.
         trunk& a = f.add("9");
         a.addresses = {"udp:127.0.0.2:5099"};
         a.domains = {"pbx.example"};
         trunk& b = f.add("0");
         b.addresses = {"udp:127.0.0.2:5070"};
         b.domains = {"pbx.example"};
       },
       "sip:100@pbx.example", 2, 5070, "udp", "x@h", "0"},
      {"address and domain over address/port",
       [](trunk_identification& f) {
         f.add("9").addresses = {"udp:127.0.0.2:5070"};
         trunk& b = f.add("0");
         b.addresses = {"udp:127.0.0.2:5099"};
         b.domains = {"pbx.example"};
       },
       "sip:100@pbx.example", 2, 5070, "udp", "x@h", "0"},
      {"address/port over address alone; a later entry with the port still counts",
       [](trunk_identification& f) {
         f.add("9").addresses = {"udp:127.0.0.2:5099"};
         // In the sorted set the entry with port 5000 comes first and matches by address alone.
         // The search must go on to 5070, or this trunk would tie with "9" and lose by name.
         f.add("0").addresses = {"udp:127.0.0.2:5000", "udp:127.0.0.2:5070"};
       },
       "sip:100@127.0.0.1", 2, 5070, "udp", "x@h", "0"},
      {"of two address matches the larger name in text order: 9 over 10",
       [](trunk_identification& f) {
         // Neither port is 5070, so both trunks match by address alone and the name decides. Names
         // compare as text: "10" sorts before "9" because '1' is less than '9'.
         f.add("10").addresses = {"udp:127.0.0.2:5099"};
         f.add("9").addresses = {"udp:127.0.0.2:5098"};
       },
       "sip:100@127.0.0.1", 2, 5070, "udp", "x@h", "9"},
      {"another transport is no address match",
       [](trunk_identification& f) { f.add("1").addresses = {"udp:127.0.0.2:5070"}; },
       "sip:100@127.0.0.1", 2, 5070, "tcp", "x@h", ""},
      {"direction o leaves the scan",
       [](trunk_identification& f) {
         trunk& t = f.add("1");
         t.addresses = {"udp:127.0.0.2:5070"};
         t.direction = "o";
       },
       "sip:100@127.0.0.1", 2, 5070, "udp", "x@h", ""},
      {"domain name with addresses elsewhere: not found",
       [](trunk_identification& f) {
         // The domain equals both the requested host and the source address, yet the trunk is not
         // found, because it has addresses and none is the source. The next row drops the
         // addresses and the same request finds it.
         trunk& t = f.add("1");
         t.addresses = {"udp:127.0.0.9:5060"};
         t.domains = {"127.0.0.2"};
       },
       "sip:100@127.0.0.2", 2, 5070, "udp", "x@h", ""},
      {"domain name given as the source's address literal",
       [](trunk_identification& f) { f.add("1").domains = {"127.0.0.2"}; },
       "sip:100@127.0.0.2", 2, 5070, "udp", "x@h", "1"},
      {"localhost matches every host, but only from a loopback source",
       [](trunk_identification& f) { f.add("1").domains = {"localhost"}; },
       "sip:100@pbx.example", 2, 5070, "udp", "x@h", "1"},
  };
  for (row const& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row needs an empty table, since the rows reuse the names "0", "1" and "9". The DNS
    // cache can stay, as no row fills it.
    srvtrunks.clear();
    r.setup(*this);
    EXPECT_EQ(identify(r.uri, r.source, r.port, r.transport, r.from), r.expected);
  }
}

// The domain-name rule used to identify a trunk from any source: anyone who knew the domain
// (or any host, for "localhost") could call as the trunk.
TEST_F(trunk_identification, domain_name_rule_needs_a_source_the_domain_resolves_to) {
  trunk& t = add("1");
  t.domains = {"localhost", "provider.example"};
  sip_message far = received(request("INVITE", "c1", "f1", "", "", 1, "sip:1@pbx.example"), 2);
  // received only builds loopback sources, so the source is overwritten with the raw bytes of
  // 192.0.2.7. From there "localhost" does not apply, and provider.example is not the requested
  // host pbx.example.
  far.source = ip_port(str(char(192), char(0), char(2), char(7)), 5060);
  EXPECT_EQ(find_trunk(far), "");

  srvtrunks.clear();
  trunk& p = add("2");
  p.domains = {"provider.example"};
  sip_message m = received(request("INVITE", "c2", "f1", "", "", 1, "sip:1@provider.example"), 2);
  m.source = ip_port(str(char(192), char(0), char(2), char(7)), 5060);
  EXPECT_EQ(find_trunk(m), "");  // not in the cache yet: asked for, not trusted
  dns_services.add_entry("provider.example", "192.0.2.8", 300, dns_type_a);
  EXPECT_EQ(find_trunk(m), "");  // resolves elsewhere
  dns_services.add_entry("provider.example", "192.0.2.7", 300, dns_type_a);
  EXPECT_EQ(find_trunk(m), "2");
  p.domains.insert("localhost");  // a word that does not vouch for the source spoils nothing
  EXPECT_EQ(find_trunk(m), "2");
}

TEST_F(trunk_identification, nothing_found_without_trunks) {
  EXPECT_EQ(identify("sip:100@127.0.0.1"), "");
}

TEST_F(trunk_identification, plain_global_form_of_dids) {
  // The area code may be given with or without its leading 0. The number 0301234 is in national
  // form, so its 0 is replaced by +49.
  EXPECT_EQ(plain_number_to_global("49", "030", "0301234"), "+49301234");
  // Without a leading 0 the number is taken as local and gets both codes: +49, 30, 1234567.
  EXPECT_EQ(plain_number_to_global("49", "030", "1234567"), "+49301234567");
  EXPECT_EQ(plain_number_to_global("49", "30", "00441234567"), "+441234567");
  // Five digits stay as they are, although seven were extended above, so a short number is not
  // turned into a global one.
  EXPECT_EQ(plain_number_to_global("49", "30", "12345"), "12345");
  // Without a country code no global form can be built, and the area code alone changes nothing.
  EXPECT_EQ(plain_number_to_global("", "30", "1234567"), "1234567");
}

}  // namespace
