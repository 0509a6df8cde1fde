// Identity, routing, Contact and trunk binding of a call port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callport/call_port_requests.h"
#include "core/log.h"
#include "outgoing_fixture.h"
#include "sip/registrar/registrations.h"
#include "sip/registrar/trunk.h"
#include "sip/syntax/sip_keywords.h"

namespace {

using outgoing_test::header_value;
using outgoing_test::osip_verdict;
using outgoing_test::outgoing_fixture;
using outgoing_test::sent;
using outgoing_test::text_of;

// Tests that send a request clear the fixture's `sent` list right before it, so a size of 1 there
// proves that a single request left the port.
class call_port_routing : public outgoing_fixture {};

// The caller is 100 "Alice", the identity is 101, and the style decides which of them stands in
// From. The RPI styles put the identity there, and so does "false" unless hiding is asked for.
// "nohide" and "rfc3325" move the identity to a header of its own. "nohide" leaves the caller
// visible even with `hide` set and adds Privacy: id.
TEST_F(call_port_routing, privacy_styles_times_identity) {
  struct {
    char const* style;
    // Without an identity no identity header may appear, and the RPI style then leaves the caller
    // in From even when `hide` is set.
    bool identity;
    bool hide;
    char const* from;             // the From header sent
    char const* header;           // identity header name, "" for none
    char const* header_value;
    char const* privacy;          // Privacy header, "" for none
  } const cases[] = {
      {"true", true, false, "<sip:101@pbx.example>;tag=ourtag", "Remote-Party-ID",
       "\"Alice\" <sip:100@pbx.example>;party=calling;screen=yes", ""},
      {"RPI", true, true, "<sip:101@pbx.example>;tag=ourtag", "Remote-Party-ID",
       "\"Alice\" <sip:100@pbx.example>;party=calling;screen=yes;privacy=full", ""},
      {"rpi", false, true, "\"Alice\" <sip:100@pbx.example>;tag=ourtag", "", "", ""},
      {"nohide", true, false, "\"Alice\" <sip:100@pbx.example>;tag=ourtag", "P-Preferred-Identity",
       "<sip:101@pbx.example>", ""},
      {"nohide", true, true, "\"Alice\" <sip:100@pbx.example>;tag=ourtag", "P-Preferred-Identity",
       "<sip:101@pbx.example>", "id"},
      {"false", true, false, "<sip:101@pbx.example>;tag=ourtag", "", "", ""},
      {"false", true, true, "\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=ourtag", "", "", ""},
      {"false", false, false, "\"Alice\" <sip:100@pbx.example>;tag=ourtag", "", "", ""},
      {"rfc3325", true, true, "\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=ourtag",
       "P-Preferred-Identity", "<sip:101@pbx.example>", "id"},
      {"rfc3325", true, false, "\"Alice\" <sip:100@pbx.example>;tag=ourtag", "P-Preferred-Identity",
       "<sip:101@pbx.example>", ""},
      {"", true, false, "\"Alice\" <sip:100@pbx.example>;tag=ourtag", "P-Asserted-Identity",
       "<sip:101@pbx.example>", ""},
      {"other", true, true, "\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=ourtag",
       "P-Asserted-Identity", "<sip:101@pbx.example>", "id"},
      {"", false, true, "\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=ourtag", "", "", "id"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.style) + (c.identity ? " identity" : "") + (c.hide ? " hidden" : ""));
    call_port& port = outgoing();
    port.privacy_style = c.style;
    port.identity = c.identity ? "<sip:101@pbx.example>" : "";
    port.hide_identity = c.hide;
    sent.clear();
    port.send_invite();
    ASSERT_EQ(sent.size(), 1u);
    std::string text = wire();
    EXPECT_EQ(header_value(text, "From"), c.from) << text;
    // Checking the three names in each case makes a second identity header fail the test as surely
    // as a missing one.
    for (char const* name : {"Remote-Party-ID", "P-Preferred-Identity", "P-Asserted-Identity"})
      EXPECT_EQ(header_value(text, name), std::string(name) == c.header ? c.header_value : "") << name;
    EXPECT_EQ(header_value(text, "Privacy"), c.privacy);
    EXPECT_EQ(osip_verdict(text), "");
    // Only the request's copy changes: the dialog keeps our From and its tag.
    EXPECT_EQ(text_of(port.local.to_angle_text()), "\"Alice\" <sip:100@pbx.example>;tag=ourtag");
    free_call_port(port.index);
  }
}

// Remote-Party-ID describes the side that sends the request: an outgoing leg writes party=calling,
// a leg that was called writes party=called, here in the BYE it sends.
TEST_F(call_port_routing, an_incoming_leg_calls_itself_the_called_party) {
  call_port& port = incoming();
  port.privacy_style = "rpi";
  port.identity = "<sip:100@pbx.example>";
  port.state_code = 200;
  sent.clear();
  port.send_bye(port.remote.tag());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(header_value(wire(), "Remote-Party-ID").find(";party=called"), std::string::npos);
}

TEST_F(call_port_routing, a_flow_of_the_called_registration_forces_the_proxy) {
  struct {
    char const* transport;
    bool flow;
    char const* proxy;  // outbound_proxy afterwards
    bool forced;
  } const cases[] = {
      {"udp", true, "sip:127.0.0.5:5062;transport=udp", true},
      {"tcp", true, "sip:proxy.example", false},  // no connection under that address any more
      {"udp", false, "sip:proxy.example", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + (c.flow ? " flow" : ""));
    reg_in& reg = reg_ins["reg-call-id"];
    // ip_port takes the address as four raw bytes, not as dotted text.
    reg.source = ip_port(str(char(127), char(0), char(0), char(5)), 5062);
    reg.transport = transport_type::from_text(c.transport);
    reg.socket_key = "udp:127.0.0.1:5060";
    reg.use_flow = c.flow;
    reg.user_agent = "Phone/2.0";
    int index = alloc_call_port("flow1", "ourtag");
    setup_call_port(index);
    call_port& port = call_ports[index];
    port.set_outbound_proxy("sip:200@127.0.0.5:5062", "sip:proxy.example", "reg-call-id");
    EXPECT_EQ(text_of(port.outbound_proxy), c.proxy);
    // outbound_proxy_set tells a proxy forced by the flow from a configured one, for which it
    // stays false.
    EXPECT_EQ(port.outbound_proxy_set, c.forced);
    EXPECT_EQ(text_of(port.user_agent), "Phone/2.0");  // for the ring tone
    EXPECT_EQ(outgoing_test::logged("Using outbound proxy sip:127.0.0.5:5062;transport=udp because of flow-label"),
              c.forced);
    log_close();
    free_call_port(index);
    // The table outlives the loop pass, so the entry is removed with its case; `reg` refers into
    // it and is fetched anew on the next pass.
    reg_ins.erase("reg-call-id");
  }
}

// RFC 3327: a phone that registered through a proxy adding Path (Kamailio in front of the
// exchange) is called through that proxy: the INVITE carries the Path as its Route headers and
// goes to the proxy, with the contact as its Request-URI. It used to go to the contact itself,
// which the exchange may have no route to.
TEST_F(call_port_routing, a_phone_registered_with_path_is_called_through_the_path) {
  reg_in& reg = reg_ins["path-call-id"];
  reg.source = ip_port(str(char(10), char(0), char(1), char(1)), 5060);
  reg.transport = transport_type::from_text("udp");
  // The route lists the hops in the order of travel and ends with the contact: the last entry
  // becomes the Request-URI, the two before it become the Route headers.
  reg.route = {str("<sip:10.0.1.1;lr;received=sip:192.0.2.9:5070>"),
               str("<sip:core.example;lr>"), str("<sip:200@192.0.2.9:5070>")};
  int index = alloc_call_port("path1", "ourtag");
  setup_call_port(index);
  call_port& port = call_ports[index];
  port.local = name_addr(str("<sip:100@pbx.example>;tag=ourtag"));
  port.remote = name_addr(str("<sip:200@pbx.example>"));
  port.set_outbound_proxy("sip:200@192.0.2.9:5070", str(), "path-call-id");
  sent.clear();
  port.send_invite();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_of(sent[0].request_uri.to_text()), "sip:200@192.0.2.9:5070");
  std::vector<std::string> routes;
  for (name_addr const& r : sent[0].route) routes.push_back(text_of(r.to_angle_text()));
  EXPECT_EQ(routes, (std::vector<std::string>{"<sip:10.0.1.1;lr;received=sip:192.0.2.9:5070>",
                                              "<sip:core.example;lr>"}));
  // The first hop carries ;lr, so the contact may stay in the Request-URI; a hop without ;lr would
  // have to take that place itself.
  EXPECT_FALSE(sent[0].strict_routing);
  free_call_port(index);
  // A binding without Path (its route is the contact alone) is called at its contact.
  reg.route = {str("<sip:200@192.0.2.9:5070>")};
  index = alloc_call_port("path2", "ourtag");
  setup_call_port(index);
  call_ports[index].set_outbound_proxy("sip:200@192.0.2.9:5070", str(), "path-call-id");
  // `targets` is keyed by the far side's tag. Before the first answer no tag is known, so the
  // route for the INVITE sits under the empty key; a size of 1 means the contact with no hop
  // before it.
  EXPECT_EQ(call_ports[index].targets[str()].route.size(), 1u);
  free_call_port(index);
  reg_ins.erase("path-call-id");
}

// The called side keeps Record-Route in the order received and puts the far side's contact behind
// it. With ;lr on p1, both proxies become Route headers and the contact is the Request-URI.
// Without it p1 is a strict router: it becomes the Request-URI, and the contact moves to the end
// of the Route headers, where it would otherwise be lost.
TEST_F(call_port_routing, loose_and_strict_routing) {
  struct {
    char const* record_route;  // of the far side's INVITE, in its order
    char const* request_uri;
    std::vector<std::string> routes;
    bool strict;
  } const cases[] = {
      {"<sip:p1.example;lr>, <sip:p2.example;lr>", "sip:200@127.0.0.2:5070",
       {"<sip:p1.example;lr>", "<sip:p2.example;lr>"}, false},
      {"<sip:p1.example>, <sip:p2.example;lr>", "sip:p1.example",
       {"<sip:p2.example;lr>", "<sip:200@127.0.0.2:5070>"}, true},
      {"", "sip:200@127.0.0.2:5070", {}, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.record_route);
    std::string extra = *c.record_route ? std::string("Record-Route: ") + c.record_route + "\r\n" : "";
    call_port& port = incoming(extra);
    port.state_code = 200;
    sent.clear();
    port.send_bye(port.remote.tag());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text_of(sent[0].request_uri.to_text()), c.request_uri);
    std::vector<std::string> routes;
    for (name_addr const& r : sent[0].route) routes.push_back(text_of(r.to_angle_text()));
    EXPECT_EQ(routes, c.routes);
    EXPECT_EQ(sent[0].strict_routing, c.strict);
    free_call_port(port.index);
  }
}

// Builds an answer to the INVITE of the port from outgoing(): Call-ID out1 and From tag ourtag
// name our leg, and `tag` goes into To, the tag under which learn_route_set files the target. An
// empty `record_route` leaves that header out; a null one must not be passed, as it is
// dereferenced.
sip_message response(int status, char const* tag, char const* record_route, char const* contact) {
  std::string text = "SIP/2.0 " + std::to_string(status) + " X\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-x\r\n"
                     "From: <sip:100@pbx.example>;tag=ourtag\r\nTo: <sip:200@pbx.example>;tag=" + tag +
                     "\r\nCall-ID: out1\r\nCSeq: 1 INVITE\r\n" +
                     (*record_route ? std::string("Record-Route: ") + record_route + "\r\n" : "") +
                     "Contact: " + contact + "\r\nContent-Length: 0\r\n\r\n";
  return sip_message(str(text.c_str()));
}

// The 180 fills the target of its To tag for the time being. The 200 replaces it and sets `fixed`,
// after which the later 183 changes nothing. The 486 creates no target.
TEST_F(call_port_routing, route_set_from_a_provisional_is_fixed_by_the_2xx) {
  call_port& port = outgoing();
  port.learn_route_set(response(180, "far", "<sip:a.example;lr>", "<sip:200@10.0.0.1>"));
  EXPECT_FALSE(port.targets["far"].fixed);
  // Two Record-Route entries are needed to make the reversal visible; a single one would read the
  // same either way.
  port.learn_route_set(response(200, "far", "<sip:c.example;lr>, <sip:b.example;lr>", "<sip:200@10.0.0.2>"));
  port.learn_route_set(response(183, "far", "<sip:z.example;lr>", "<sip:200@10.0.0.9>"));
  port.learn_route_set(response(486, "other", "<sip:z.example;lr>", "<sip:200@10.0.0.9>"));
  route_target const& target = port.targets["far"];
  EXPECT_TRUE(target.fixed);
  std::vector<std::string> route;
  for (name_addr const& r : target.route) route.push_back(text_of(r.to_angle_text()));
  // RFC 3261 12.1.2: the UAC reverses the Record-Route; the remote target comes last.
  EXPECT_EQ(route, (std::vector<std::string>{"<sip:b.example;lr>", "<sip:c.example;lr>",
                                             "<sip:200@10.0.0.2>"}));
  // `count` looks without creating, whereas `targets["other"]` would insert the very entry whose
  // absence is tested.
  EXPECT_EQ(port.targets.count("other"), 0u);
  // Another fork's 2xx has a target of its own.
  port.learn_route_set(response(200, "fork2", "", "<sip:200@10.0.0.3>"));
  EXPECT_TRUE(port.targets["fork2"].fixed);
  port.remote.set_tag("far");
  port.state_code = 200;
  sent.clear();
  port.send_bye("far");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_of(sent[0].request_uri.to_text()), "sip:200@10.0.0.2");
}

TEST_F(call_port_routing, route_set_log) {
  store_setting(setting::log_sip_routing, "true");
  reset_routing_log_switch();
  call_port& port = outgoing();
  port.outbound_proxy = "sip:proxy.example";
  port.learn_route_set(response(200, "far", "<sip:a.example;lr>", "<sip:200@10.0.0.1>"));
  std::string last = outgoing_test::log_texts().back();
  // The dump has one line per target. The line without a tag is the target the port had before an
  // answer came; far is marked (fixed) because it was learned from a 200.
  EXPECT_EQ(last, "Route Set for out1#ourtag (tag=far):|Route: <sip:200@127.0.0.2:5070>\r\n"
                  "Route far: <sip:a.example;lr>, <sip:200@10.0.0.1> (fixed)\r\n"
                  "Outbound Proxy: sip:proxy.example\r\n");
}

// The trunk's public address appears in the Contact for UDP alone; over TCP and TLS the local
// address is used although the trunk is bound. The proxy decides the transport: transport=tcp
// gives port 5060 with tcp, and the sips scheme gives port 5061 with tls.
TEST_F(call_port_routing, contact_by_trunk_and_transport) {
  trunk t;
  t.name = "pub";
  t.public_address = ip_port(str(char(203), char(0), char(113), char(7)), 40001);
  srvtrunks.emplace("pub", t);
  struct {
    char const* trunk;
    char const* proxy;
    char const* contact;
  } const cases[] = {
      {"pub", "", "<sip:100@203.0.113.7:40001;transport=udp>"},
      {"pub", "sip:gw.example;transport=tcp", "<sip:100@127.0.0.1:5060;transport=tcp>"},
      {"pub", "sips:gw.example", "<sip:100@127.0.0.1:5061;transport=tls>"},
      {"", "", "<sip:100@127.0.0.1:5060;transport=udp>"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.trunk) + " " + c.proxy);
    call_port& port = outgoing();
    port.set_trunk(c.trunk);
    port.outbound_proxy = c.proxy;
    sent.clear();
    port.send_invite();
    ASSERT_EQ(sent.size(), 1u);
    // wire() is told the transport to write the message for, so the test works it out from the
    // proxy text: tcp for the second row, tls for the sips row, udp for the others.
    std::string transport = std::string(c.proxy).find("tcp") != std::string::npos ? "tcp"
                            : std::string(c.proxy).find("sips") != std::string::npos ? "tls" : "udp";
    EXPECT_EQ(header_value(wire(0, transport.c_str()), "Contact"), c.contact);
    free_call_port(port.index);
  }
}

TEST_F(call_port_routing, contact_user) {
  struct {
    char const* username;
    bool hide;
    char const* user;
  } const cases[] = {
      {"", false, "100"},  {"alice", false, "alice"}, {"alice@pbx.example", false, "100"},
      {"alice@", false, "alice@"}, {"alice@pbx.example", true, "anonymous"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.username);
    call_port& port = outgoing();
    port.username = c.username;
    port.hide_identity = c.hide;
    port.privacy_style = "rfc3325";
    sent.clear();
    port.send_invite();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text_of(sent[0].contact.at(0).uri().user()), c.user);
    free_call_port(port.index);
  }
}

TEST_F(call_port_routing, ring_tone_header_by_user_agent) {
  // Static, so that the lambda can name it without a capture and the pointer it returns stays
  // valid.
  static std::vector<ringtone_variant> const variants = {
      {"^Polycom", false, "<http://pbx/ring.wav>;info=alert-internal"},
      {"yealink|snom", true, "<{from-uri}>;answer-after=0;to={to-uri}"},
      {"grandstream", false, ""},
  };
  ringtone_lookup_hook = [](str const& name) -> std::vector<ringtone_variant> const* {
    return name == "internal" ? &variants : nullptr;
  };
  struct {
    char const* tone;
    char const* agent;
    char const* alert_info;
    char const* call_info;
  } const cases[] = {
      {"internal", "PolycomVVX-VVX_400-UA/5.9", "<http://pbx/ring.wav>;info=alert-internal", ""},
      {"internal", "SNOM 720", "", "<sip:100@pbx.example>;answer-after=0;to=sip:200@pbx.example"},
      {"internal", "Grandstream GXP", "", ""},  // a matching variant without text: nothing
      {"internal", "baresip", "", ""},          // no variant: logged, nothing
      {"unknown", "PolycomVVX", "", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.tone) + " " + c.agent);
    call_port& port = outgoing();
    port.alert_info = c.tone;
    port.user_agent = c.agent;
    sent.clear();
    port.send_invite();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header_value(wire(), "Alert-Info"), c.alert_info);
    EXPECT_EQ(header_value(wire(), "Call-Info"), c.call_info);
    // The log line is due when the tone is unknown or no variant matches. Grandstream is left out
    // because its variant does match and merely has no text.
    bool missing = std::string(c.agent) == "baresip" || std::string(c.tone) == "unknown";
    EXPECT_EQ(outgoing_test::logged(std::string("Could not find ringtone ") + c.tone + "|"), missing);
    log_close();
    free_call_port(port.index);
  }
}

// The message combines the spellings a parser can trip over: the compact names k for Supported and
// u for Allow-Events, blanks around commas, capitals in 100REL and parameters behind a value.
// 100rel stands in k and callerid in Supported, so reading just one of the two headers would fail.
TEST_F(call_port_routing, capabilities_of_the_far_side) {
  call_port& port = outgoing();
  sip_message m(str("SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-x\r\n"
                    "From: <sip:100@pbx.example>;tag=ourtag\r\nTo: <sip:200@pbx.example>;tag=far\r\n"
                    "Call-ID: out1\r\nCSeq: 1 INVITE\r\nk: timer , 100REL\r\nSupported: callerid,from-change\r\n"
                    "u: talk, telephone-event;x=1\r\nAllow: INVITE, update;x\r\nUser-Agent: Phone/1.0\r\n"
                    "Content-Length: 0\r\n\r\n"));
  store_setting(setting::support_update, "false");
  port.learn_capabilities(m);
  EXPECT_TRUE(port.peer_supports_100rel);
  EXPECT_TRUE(port.peer_supports_callerid);
  EXPECT_TRUE(port.peer_supports_from_change);
  EXPECT_TRUE(port.peer_allows_telephone_event);
  EXPECT_FALSE(port.peer_supports_update);  // support_update "false" keeps it off
  EXPECT_EQ(text_of(port.user_agent), "Phone/1.0");
  store_setting(setting::support_update, "");
  // The same message is learned twice to show that the setting decides: Allow lists update both
  // times, yet the flag turns true only when the setting no longer says "false".
  port.learn_capabilities(m);
  EXPECT_TRUE(port.peer_supports_update);
}

TEST_F(call_port_routing, trunk_binding) {
  trunk t;
  t.name = "t9";
  t.request_timeout = 7;
  t.icid_value = "icid";
  t.domain = "carrier.example";
  t.rfc_rtp = true;
  t.analog_trunk = true;
  t.dtmf = true;
  srvtrunks.emplace("t9", t);
  call_port& port = outgoing();
  // Set to true beforehand, so that the false below is the work of set_trunk, where the trunk's
  // rfc_rtp switches symmetric RTP off.
  media(port).symmetric_rtp = true;
  port.set_trunk("t9");
  EXPECT_EQ(port.request_timeout, 7);
  EXPECT_FALSE(media(port).symmetric_rtp);
  EXPECT_TRUE(port.analog_trunk && port.trunk_dtmf);
  sent.clear();
  port.send_invite();
  EXPECT_EQ(header_value(wire(), "P-Charging-Vector"),
            "icid-value=icid;icid-generated-at=127.0.0.1;orig-ioi=carrier.example");
  // The 7 passes from the trunk to the port in set_trunk, and from the port into the message in
  // send_invite.
  EXPECT_EQ(sent.at(0).transaction_timeout, 7);
  port.set_trunk("gone");  // unknown: only the name changes
  EXPECT_EQ(port.request_timeout, 7);
  EXPECT_EQ(text_of(port.trunk), "gone");
  port.set_trunk("");
  // The unknown name before this had left the values of t9 in place, so the cleared fields are the
  // result of the last call.
  EXPECT_EQ(port.request_timeout, 0);
  EXPECT_TRUE(port.icid_value.is_empty());
  EXPECT_FALSE(port.analog_trunk);
}

}  // namespace
