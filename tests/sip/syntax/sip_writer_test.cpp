// The SIP message writer: header order, compact names, placeholders per route step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_message.h"
#include "core/setting_values.h"
#include "support/test_support.h"

namespace {

// Copies by pointer and length rather than as a C string, so text with zero bytes in it keeps its
// full size when gtest compares and prints it.
std::string s(str const& v) { return std::string(v.data(), v.length()); }

// Destinations are raw address bytes, four for IPv4 and sixteen for IPv6. They serve only to
// choose the family of the local address that is written; no expected text in these tests contains
// the destination itself.
str const v4(char(198), char(51), char(100), char(7));
// The length of 16 has to be given because the address contains zero bytes: read as a C string it
// would end after the first four.
str v6() { return str("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x09", 16); }

// Local addresses of the stand-in: 192.0.2.10 and [2001:db8::5], ports 5062/5070/5071.
class sip_writer : public ::testing::Test {
protected:
  // Settings, local addresses and loaded replacements are global, so every test starts by putting
  // all three into a known state. The replacements are loaded after the setting is stored, so that
  // the load reads the emptied list and not the one before it.
  void SetUp() override {
    sip_local_standin.ipv4 = str(char(192), char(0), char(2), char(10));
    sip_local_standin.ipv6 = str("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x05", 16);
    // Each transport has its own port, so a placeholder filled in for the wrong transport shows up
    // in the expected text.
    sip_local_standin.udp_port = 5062;
    sip_local_standin.tcp_port = 5070;
    sip_local_standin.tls_port = 5071;
    store_setting(setting::short_header, str("false"));
    store_setting(setting::ip_replacement_list, str());
    load_ip_replacements();
  }
  // Tests here store other lists and header forms and do not undo them themselves; without this
  // reset they would leak into whatever runs next in the same process.
  void TearDown() override {
    sip_local_standin = sip_standin_addresses();
    store_setting(setting::short_header, str("false"));
    store_setting(setting::ip_replacement_list, str());
    load_ip_replacements();
  }

  // A request that uses nearly every header the writer knows, with placeholders in the
  // Request-URI, the Via and the Contact. From is given in angle brackets and To as a bare URI, so
  // the output also shows that the writer adds the brackets (sip:b@h becomes <sip:b@h>).
  // Max-Forwards is deliberately not set here, yet the expected texts contain 70.
  static sip_message request() {
    sip_message m(m_invite, name_addr(str("\"Al\" <sip:al@h>;tag=9")), name_addr(str("sip:b@h")),
                  str("cid@h"), str());
    m.request_uri.assign(str("sip:b@{x-pre-adr}"));
    m.cseq = 4;
    m.via.push_back(str("SIP/2.0/{x-pre-trans} {x-pre-adr}:{x-pre-port};branch=z9hG4bK1"));
    m.route.emplace_back(str("<sip:p1;lr>"));
    m.record_route.emplace_back(str("<sip:rr;lr>"));
    m.contact.emplace_back(str("<sip:al@{x-pre-adr}:{x-pre-port};transport={x-pre-trans}>"));
    m.add_header(c_user_agent, str("velmora"));
    m.expires = str("60");
    return m;
  }
};

// Compares the complete message, so a header that moves, repeats or changes its spacing fails the
// test. User-Agent is added before Expires is set, but the place of each header comes from the
// writer and not from the order of these assignments.
TEST_F(sip_writer, writes_headers_in_fixed_order) {
  sip_message m = request();
  m.content_type = c_application_sdp;
  sdp_session sdp;
  sdp.sess_id = sdp.sess_version = str("1");
  // Unlike {x-pre-adr}, this placeholder gives the address without brackets, as an SDP c= line
  // needs it for IPv6.
  sdp.connection_address = str("{x-pre-adrs}");
  m.sdp_bodies.push_back(sdp);
  // The body is kept apart so that its size can go into the expected Content-Length. With the
  // address filled in it is 5 + 17 + 5 + 21 + 7 = 55 bytes; counted with the twelve characters of
  // the placeholder it would be 57. No origin address is set, so the o= line ends in a blank.
  std::string body = "v=0\r\no=- 1 1 IN IP4 \r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n";
  EXPECT_EQ(s(m.to_text(v4, transport_type::udp)),
            "INVITE sip:b@192.0.2.10 SIP/2.0\r\n"
            "Via: SIP/2.0/udp 192.0.2.10:5062;branch=z9hG4bK1\r\n"
            "Route: <sip:p1;lr>\r\n"
            "Record-Route: <sip:rr;lr>\r\n"
            "From: \"Al\" <sip:al@h>;tag=9\r\n"
            "To: <sip:b@h>\r\n"
            "Call-ID: cid@h\r\n"
            "CSeq: 4 INVITE\r\n"
            "Max-Forwards: 70\r\n"
            "Contact: <sip:al@192.0.2.10:5062;transport=udp>\r\n"
            "User-Agent: velmora\r\n"
            "Expires: 60\r\n"
            "Content-Type: application/sdp\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(sip_writer, compact_names_when_the_setting_asks) {
  // Upper case on purpose: other tests store "true", and both spellings must switch the compact
  // names on.
  store_setting(setting::short_header, str("TRUE"));
  sip_message m = request();
  m.content_type = c_text_plain;
  m.other_bodies.push_back(str("x"));
  std::string text = s(m.to_text(v4, transport_type::udp));
  // Each name is searched together with the line end before it, so it matches only at the start of
  // a header line and not inside a value. The first row holds the compact names, with "l: 1"
  // counting the one-byte body; the second row holds headers that keep their long names even in
  // compact form.
  for (char const* line :
       {"\r\nv: ", "\r\nf: ", "\r\nt: ", "\r\ni: ", "\r\nm: ", "\r\nc: ", "\r\nl: 1\r\n",
        "\r\nRoute: ", "\r\nRecord-Route: ", "\r\nCSeq: ", "\r\nMax-Forwards: ", "\r\nExpires: "})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

// Covers three messages that are less than complete: an answer built from a request, a message
// with nothing filled in, and a body without a type. An answer takes over Via, From, To, Call-ID
// and CSeq from its request and, unlike a request, has no Max-Forwards line.
TEST_F(sip_writer, responses_bodies_and_empty_fields) {
  sip_message in(
      str("OPTIONS sip:h SIP/2.0\r\nVia: SIP/2.0/UDP a;branch=z9hG4bK7\r\n"
          "From: <sip:a@h>;tag=1\r\nTo: <sip:h>\r\nCall-ID: c\r\nCSeq: 2 OPTIONS\r\n\r\n"));
  sip_message ok(200, c_ok, in);
  EXPECT_EQ(s(ok.to_text(v4, transport_type::udp)),
            "SIP/2.0 200 Ok\r\nVia: SIP/2.0/UDP a;branch=z9hG4bK7\r\nFrom: <sip:a@h>;tag=1\r\n"
            "To: <sip:h>\r\nCall-ID: c\r\nCSeq: 2 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  sip_message empty;
  // The flag selects the request line. Method and URI are both empty, so only the two blanks that
  // separate them remain in front of SIP/2.0; From, To, Call-ID and CSeq are still written, with
  // empty values and the number 0.
  empty.request = true;
  EXPECT_EQ(s(empty.to_text(v4, transport_type::udp)),
            "  SIP/2.0\r\nFrom: <>\r\nTo: <>\r\nCall-ID: \r\nCSeq: 0 \r\nMax-Forwards: 70\r\n"
            "Content-Length: 0\r\n\r\n");
  // No content type is set, so that header is left out, but the three bytes of "abc" are still
  // counted and written.
  sip_message body_without_type = in;
  body_without_type.other_bodies.push_back(str("abc"));
  std::string t = s(body_without_type.to_text(v4, transport_type::udp));
  EXPECT_EQ(t.find("Content-Type"), std::string::npos);
  EXPECT_NE(t.find("Content-Length: 3\r\n\r\nabc"), std::string::npos);
}

// An a=crypto line carries the media key in clear text, readable by everyone on the path over UDP
// or TCP. The writer therefore drops the line from requests on those two transports and keeps it
// on TLS. Answers are exempt: the same line stays in a 200 sent over UDP.
TEST_F(sip_writer, crypto_lines_only_for_responses_and_tls) {
  sip_message m = request();
  sdp_session sdp;
  m_line audio;
  audio.media = m_line::m_audio;
  audio.attributes.push_back(str("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:k"));
  sdp.media_lines.push_back(audio);
  m.sdp_bodies.push_back(sdp);
  auto has_crypto = [](sip_message const& msg, transport_type t) {
    return s(msg.to_text(v4, t)).find("a=crypto") != std::string::npos;
  };
  EXPECT_FALSE(has_crypto(m, transport_type::udp));
  EXPECT_FALSE(has_crypto(m, transport_type::tcp));
  EXPECT_TRUE(has_crypto(m, transport_type::tls));
  // The SDP is assigned explicitly, so the answer is known to hold the same crypto line as the
  // request and the result depends only on the message being a response.
  sip_message resp(200, c_ok, m);
  resp.sdp_bodies = m.sdp_bodies;
  EXPECT_TRUE(has_crypto(resp, transport_type::udp));
}

// The rows that change nothing matter as much as the others. An unknown name ends the
// substitution, so the known {x-pre-adr} after {x-pre-unknown} stays as it is too; an opening
// without its closing brace is left alone. In "{x-pre-adr extra}" the name ends at the blank and
// the rest up to the brace is swallowed. A default-constructed transport has no name and writes
// nothing.
TEST_F(sip_writer, placeholders_per_route_step) {
  struct {
    char const* text;
    bool ipv6;
    transport_type transport;
    char const* want;
  } const cases[] = {
      {"{x-pre-adr}:{x-pre-port};transport={x-pre-trans}", false, transport_type::udp,
       "192.0.2.10:5062;transport=udp"},
      {"{x-pre-adr}:{x-pre-port};transport={x-pre-trans}", true, transport_type::tcp,
       "[2001:db8::5]:5070;transport=tcp"},
      {"c=IN {x-pre-ipv} {x-pre-adrs}", true, transport_type::tls, "c=IN IP6 2001:db8::5"},
      {"c=IN {x-pre-ipv} {x-pre-adrs}", false, transport_type::udp, "c=IN IP4 192.0.2.10"},
      {"{x-pre-unknown} {x-pre-adr}", false, transport_type::udp, "{x-pre-unknown} {x-pre-adr}"},
      {"{x-pre-adr", false, transport_type::udp, "{x-pre-adr"},
      {"{x-pre-adr extra}", false, transport_type::udp, "192.0.2.10"},
      {"{x-pre-}", false, transport_type::udp, "{x-pre-}"},
      {"{x-pre-trans}", false, transport_type(), ""},
      {"", false, transport_type::udp, ""},
  };
  // The family flag only picks the destination. The socket key "udp:1" has no influence here,
  // because the port comes from sip_local_standin as long as no hook is set.
  for (auto const& c : cases)
    EXPECT_EQ(
        s(substitute_placeholders(str(c.text), c.ipv6 ? v6() : v4, c.transport, str("udp:1"))),
        c.want)
        << c.text;
}

// The writer substitutes a header's text and a Contact's address as it writes them; what it
// writes is what substitute_placeholders makes of the whole text, with any transport, family and
// replacement (one whose text holds a placeholder, which the writer hands on whole).
TEST_F(sip_writer, streamed_placeholders_read_as_the_whole_text_substituted) {
  // Chosen for the places where a piecewise writer could go wrong: the same placeholder twice, two
  // without text between them, one inside a second pair of braces, one at the very start or end,
  // and none at all.
  char const* const texts[] = {
      "{x-pre-adr}:{x-pre-port};transport={x-pre-trans}",
      "a{x-pre-port}b{x-pre-port}c{x-pre-adr}d{x-pre-adr}",
      "{{x-pre-ipv}} {x-pre-adrs}{x-pre-port}",
      "{x-pre-trans}{x-pre-ipv}",
      "no placeholder",
  };
  char const* const replacements[] = {"", "192.0.2.10/203.0.113.5", "192.0.2.10/{x-pre-port}"};
  transport_type const transports[] = {transport_type::udp, transport_type::tcp,
                                       transport_type::tls, transport_type()};
  // Checked after the loops, so that an emptied table cannot make the test pass without comparing
  // anything. Three lists, five texts, four transports and two families make 120.
  int compared = 0;
  for (char const* list : replacements) {
    store_setting(setting::ip_replacement_list, str(list));
    load_ip_replacements();
    for (char const* text : texts)
      for (transport_type t : transports)
        for (bool ipv6 : {false, true}) {
          str const destination = ipv6 ? v6() : v4;
          sip_message m = request();
          // The Contact of request() would otherwise be written as well, and the line under test
          // might not begin and end where the search expects it.
          m.contact.clear();
          m.contact.emplace_back(str("<sip:al@h;x=") + str(text) + str(">"));
          m.add_header(str("X-T"), str(text));
          std::string const written = s(m.to_text(destination, t));
          // The line ends on both sides make the search cover the whole header line, so extra text
          // after a correct beginning fails as well.
          std::string const header =
              "\r\nX-T: " + s(substitute_placeholders(str(text), destination, t, str())) + "\r\n";
          std::string const contact =
              "\r\nContact: " +
              s(substitute_placeholders(str("<sip:al@h;x=") + str(text) + str(">"), destination, t,
                                        str())) +
              "\r\n";
          EXPECT_NE(written.find(header), std::string::npos) << list << " | " << text;
          EXPECT_NE(written.find(contact), std::string::npos) << list << " | " << text;
          compared++;
        }
  }
  EXPECT_EQ(compared, 3 * 5 * 4 * 2);
}

TEST_F(sip_writer, hooks_replace_the_stand_in) {
  sip_hooks.local_sip_address = [](str const& key, transport_type, str const&) {
    // Port 7000 is given only for the key "udp:7", so seeing it in the result proves that the
    // caller's socket key reaches the hook unchanged.
    return ip_port(str(char(10), char(1), char(1), char(1)), key == str("udp:7") ? 7000 : 1);
  };
  sip_hooks.rtp_binding = [](bool ipv6) {
    return ipv6 ? str() : str(char(10), char(9), char(9), char(9));
  };
  sip_hooks.web_server_address = [](str const&, bool secure) {
    return str(secure ? "web:443" : "web:80");
  };
  EXPECT_EQ(s(substitute_placeholders(str("{x-pre-adr}:{x-pre-port} {x-pre-adrs} {x-pre-http} "
                                          "{x-pre-https}"),
                                      v4, transport_type::udp, str("udp:7"))),
            "10.1.1.1:7000 10.9.9.9 web:80 web:443");
  // The fixture's TearDown does not touch the hooks, so they have to be cleared here; otherwise
  // later tests would be answered from these lambdas.
  sip_hooks = sip_address_hooks();
}

TEST_F(sip_writer, address_replacements_from_the_setting) {
  store_setting(setting::ip_replacement_list,
                str(" 192.0.2.10/203.0.113.5  198.51.100.1/x.example.com "
                    "host.example.com/1.2.3.4 2001:db8::5/9.9.9.9 1.1.1.1/"));
  load_ip_replacements();
  EXPECT_EQ(s(ip_replacement(str("192.0.2.10"))), "203.0.113.5");
  EXPECT_EQ(s(ip_replacement(str("198.51.100.1"))), "x.example.com");
  EXPECT_EQ(s(ip_replacement(str("1.1.1.1"))), "1.1.1.1");
  EXPECT_EQ(s(ip_replacement(str("host.example.com"))), "host.example.com");
  EXPECT_EQ(s(substitute_placeholders(str("{x-pre-adr}"), v4, transport_type::udp, str())),
            "203.0.113.5");
}

// The writer remembers the last local and media address texts it made: a new local address,
// and a reload of the replacements, must each give the new text at once.
TEST_F(sip_writer, local_address_text_follows_the_address_and_the_replacements) {
  // The order of the steps is the test. A repeated step reads the remembered text, 11 and back to
  // 10 changes only the address, and the last two change only the list while the address stays 10,
  // so there nothing but the reload can make the old text stale.
  struct step {
    char const* replacements;  // null: the list stays as it is
    char last_byte;            // of the stand-in IPv4 address 192.0.2.x
    char const* text;
  } steps[] = {
      {nullptr, 10, "192.0.2.10"},
      {nullptr, 10, "192.0.2.10"},
      {"192.0.2.10/203.0.113.5", 10, "203.0.113.5"},
      {nullptr, 11, "192.0.2.11"},
      {nullptr, 10, "203.0.113.5"},
      {"192.0.2.10/x.example.com", 10, "x.example.com"},
      {"", 10, "192.0.2.10"},
  };
  for (step const& st : steps) {
    // Null and "" differ: null skips the reload and keeps the loaded pairs, while "" stores and
    // loads an empty list, which removes them.
    if (st.replacements) {
      store_setting(setting::ip_replacement_list, str(st.replacements));
      load_ip_replacements();
    }
    sip_local_standin.ipv4 = str(char(192), char(0), char(2), st.last_byte);
    EXPECT_EQ(s(substitute_placeholders(str("{x-pre-adr}"), v4, transport_type::udp, str())),
              st.text);
    // The media address is remembered separately from the signalling address, so it is checked at
    // every step too.
    EXPECT_EQ(s(substitute_placeholders(str("{x-pre-adrs}"), v4, transport_type::udp, str())),
              st.text);
  }
}

TEST_F(sip_writer, self_referencing_replacement_does_not_hang) {
  store_setting(setting::ip_replacement_list, str("192.0.2.10/{x-pre-adr}"));
  load_ip_replacements();
  str out = substitute_placeholders(str("{x-pre-adr}"), v4, transport_type::udp, str());
  EXPECT_EQ(s(out), "{x-pre-adr}");
}

TEST_F(sip_writer, content_length_counts_the_substituted_body) {
  sip_message m = request();
  m.content_type = c_application_sdp;
  sdp_session sdp;
  sdp.connection_address = str("{x-pre-adrs}");
  m.sdp_bodies.push_back(sdp);
  for (bool ipv6 : {false, true}) {
    std::string text = s(m.to_text(ipv6 ? v6() : v4, transport_type::udp));
    size_t blank = text.find("\r\n\r\n");
    size_t cl = text.find("Content-Length: ");
    ASSERT_NE(blank, std::string::npos);
    // "Content-Length: " is 16 characters long, and stoul stops at the line end after the digits.
    // The body is what remains after the first blank line, whose two line ends take 4 bytes.
    EXPECT_EQ(std::stoul(text.substr(cl + 16)), text.size() - blank - 4);
  }
}

}  // namespace

namespace {

// The answer as its record writes it: sip_message(status, reason, request) with the parts
// added, its top Via and socket key set as the sender sets them, then to_text.
str record_text(sip_message const& request, answer_fields const& a, str const& destination) {
  // The reference that answer_text is measured against. The steps overwrite what the constructor
  // took from the request, so they must come after it; an empty field in the answer leaves the
  // constructor's value in place.
  sip_message record(a.status, a.reason, request);
  if (a.contact) record.contact = *a.contact;
  if (!a.contact_expires.is_empty())
    for (name_addr& c : record.contact) {
      (void)c.params();  // as the registrar has read them before it answers
      // Clearing first means that expires is the only parameter left: a granted contact with q=0.5
      // and expires=60 goes out with just the new expires.
      c.clear_params();
      c.set_param(str("expires"), a.contact_expires);
    }
  record.expires = a.expires;
  for (int i = 0; i < a.header_count; i++)
    record.add_header(a.headers[i].first, a.headers[i].second);
  // Replaces a top Via but never adds one, so the answer to a request without any Via stays
  // without.
  if (!a.top_via.is_empty() && !record.via.empty()) record.via.front() = a.top_via;
  if (!a.socket_key.is_empty()) record.socket_key = a.socket_key;
  return record.to_text(destination, transport_type::udp);
}

// The requests of the table: plain ones, compact and folded headers, several Vias in one line
// and in several, bare and quoted addresses, parameters everywhere, placeholders in received
// values, and the torture messages.
std::vector<std::string> answer_table_requests() {
  std::vector<std::string> texts = {
      "REGISTER sip:localhost SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-1\r\n"
      "From: <sip:20000@localhost>;tag=1r1\r\n"
      "To: <sip:20000@localhost>\r\n"
      "Call-ID: 1-1@load\r\n"
      "CSeq: 1 REGISTER\r\n"
      "Contact: <sip:20000@127.0.0.1:5061>\r\n"
      "Expires: 300\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
      "REGISTER sip:h SIP/2.0\r\n"
      "v: SIP/2.0/udp a.example:5070 ; branch=z9hG4bKx ;rport, SIP/2.0/TCP b:1;branch=2\r\n"
      "Via: SIP/2.0/TLS c;received=192.0.2.1\r\n"
      "f: \"A \\\"b\\\"\" <sip:a@h;transport=udp>;tag=7;x=y\r\n"
      "t: sip:a@h;tag=\r\n"
      "i: weird call id with spaces\r\n"
      "CSeq:   44   REGISTER\r\n"
      "m: \"Me\" <sip:a@1.2.3.4;ob>;+sip.instance=\"<urn:uuid:1>\";reg-id=1;expires=60, "
      "<sips:a@5.6.7.8>;q=0.5\r\n"
      "Record-Route: <sip:rr1;lr>, <sip:rr2;lr>\r\n"
      "Content-Length: 0\r\n\r\n",
      "REGISTER sip:h SIP/2.0\r\n"
      "Via: SIP/2.0/UDP {x-pre-adr}:{x-pre-port};branch=z9hG4bK{x-pre-ipv}\r\n"
      "From: sip:a@h\r\n"
      "To: Bob <sip:a@h>\r\n"
      "Call-ID: c@{x-pre-trans}\r\n"
      "CSeq: 7 REGISTER\r\n"
      "Contact: *\r\n"
      "Content-Length: 0\r\n\r\n",
      "OPTIONS sip:h SIP/2.0\r\n"
      "Via: SIP/2.0/UDP\r\n h:5060\r\n  ;branch=z9hG4bKfold\r\n"
      "From: <sip:a@h>;tag=1\r\n"
      "To: <sip:b@h>;tag=2\r\n"
      "Call-ID: fold\r\n"
      "CSeq: 1 OPTIONS\r\n"
      "Content-Length: 0\r\n\r\n",
      "REGISTER sip:h SIP/2.0\r\n"
      "From: <sip:a@h>;tag=1\r\n"
      "To: <sip:a@h>\r\n"
      "Call-ID: no-via\r\n"
      "CSeq: 1 REGISTER\r\n\r\n",
  };
  for (char const* name : {"baresip_register", "baresip_invite", "sipp_uac_invite", "sipp_uac_bye"})
    texts.push_back(test_support::read_file(
        test_support::source_path(std::string("sip/syntax/data/captures/") + name + ".sip")));
  for (char const* name :
       {"badaspec",   "badbranch", "baddate",  "baddn",    "badinv01", "badvers", "bcast",
        "bext01",     "bigcode",   "clerr",    "cparam01", "cparam02", "dblreq",  "esc01",
        "esc02",      "escnull",   "escruri",  "insuf",    "intmeth",  "inv2543", "invut",
        "longreq",    "ltgtruri",  "lwsdisp",  "lwsruri",  "lwsstart", "mcl01",   "mismatch01",
        "mismatch02", "mpart01",   "multi01",  "ncl",      "noreason", "novelsc", "quotbal",
        "regaut01",   "regbadct",  "regescrt", "scalar02", "scalarlg", "sdp01",   "semiuri",
        "transports", "trws",      "unkscm",   "unksm2",   "unreason", "wsinv",   "zeromf"}) {
    std::string text = test_support::read_file(
        test_support::source_path(std::string("sip/syntax/data/rfc4475/") + name + ".dat"));
    // A file that reads as empty is passed over here and not reported; the lower bound on the
    // number of texts in the test catches the case where many of them are gone.
    if (!text.empty()) texts.push_back(text);
  }
  return texts;
}

}  // namespace

// answer_text writes an answer straight from the request, without building a sip_message for it.
// Its output must equal record_text byte for byte, for malformed requests as well, so a change to
// how the writer formats a header has to be made on both paths.
TEST_F(sip_writer, answer_text_writes_what_the_answer_record_writes) {
  std::vector<std::string> const texts = answer_table_requests();
  // Five inline texts and four captures are added unconditionally, so 30 requires at least 21 of
  // the torture files.
  ASSERT_GE(texts.size(), 30u);
  str const challenge("Digest realm=\"h\", nonce=\"abc\", domain=\"sip:h\", algorithm=MD5");
  std::pair<str, str> const challenge_headers[2] = {{c_user_agent, str("velmora/4")},
                                                    {c_www_authenticate, challenge}};
  // Require appears twice with Date in between, so a path that joins or reorders repeated headers
  // differently shows up.
  std::pair<str, str> const ok_headers[3] = {{c_require, str("outbound")},
                                             {str("Date"), str("Mon, 28 Dec 2026 17:00:00 GMT")},
                                             {c_require, str("eventlist")}};
  std::vector<name_addr> const granted = {
      name_addr(str("<sip:a@1.2.3.4:5061>;expires=299")),
      name_addr(str("\"Q\" <sip:b@h;transport=tcp>;expires=1")),
      name_addr(str("<sip:{x-pre-adr}:{x-pre-port};transport={x-pre-trans}>"))};
  int compared = 0;
  for (bool compact : {false, true}) {
    store_setting(setting::short_header, str(compact ? "true" : "false"));
    for (std::string const& text : texts) {
      sip_message request(str(text.data(), int(text.size())));
      request.socket_key = str("udp-key");
      for (int variant = 0; variant < 5; variant++) {
        answer_fields a;
        a.status = variant == 0 ? 401 : 200;
        a.reason = str(variant == 0 ? "Unauthorized" : "OK");
        if (variant == 0) {
          a.headers = challenge_headers;
          a.header_count = 2;
        } else if (variant == 1) {
          a.headers = ok_headers;
          a.header_count = 3;
          a.contact = &granted;
        } else if (variant == 2) {
          a.expires = str("3600");
          a.contact = &granted;
          if (!request.via.empty()) a.top_via = str("SIP/2.0/UDP ") + request.via.front();
          a.socket_key = str("other-key");
        } else if (variant == 3) {
          // The request's own contacts, granted with their parameters replaced.
          a.headers = ok_headers;
          a.header_count = 3;
          // Points into the request itself, so the request must stay unchanged while the answer is
          // written.
          a.contact = &request.contact;
          a.contact_expires = str("298");
        } else {
          // This variant changes the request by giving its To a tag, so it has to come last; the
          // variants before it see the request as parsed. Requests that already have a tag, or
          // have no Via to replace, are skipped.
          if (!request.to.tag().is_empty() || request.via.empty()) continue;
          request.to.set_tag(str("12345"));
          a.top_via = str("SIP/2.0/UDP {x-pre-adr}");
        }
        for (str const& destination : {v4, v6()}) {
          EXPECT_EQ(s(answer_text(request, a, destination, transport_type::udp)),
                    s(record_text(request, a, destination)))
              << "variant " << variant << " compact " << compact << " of\n"
              << text;
          compared++;
        }
      }
    }
  }
  // Each text gives at least four variants for two destinations in both header forms, 16
  // comparisons, so 30 texts already make 480. The bound only guards against loops that hardly
  // run.
  EXPECT_GE(compared, 200);
}

// A CSeq that does not read (no number, a method after a tab or a folded line end, something
// after the method) keeps its second word as the method, cut at any blank, tab or line end, so
// that the message written again reads back with the same method.
TEST_F(sip_writer, a_malformed_cseq_reads_back_with_the_same_method) {
  struct {
    char const* value;
    char const* method;
  } const cases[] = {{"x \tINVITE", "INVITE"},    {"0009\r\n  \tNV@TE", "NV@TE"},
                     {"9 INVITE extra", "INVITE"}, {"9", ""},
                     {"99999999999 BYE", "BYE"}};
  for (auto const& c : cases) {
    std::string text = std::string("INVITE sip:h SIP/2.0\r\nCall-ID: a\r\nCSeq: ") + c.value +
                       "\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKx\r\n\r\n";
    sip_message first(str(text.c_str()));
    EXPECT_EQ(s(first.cseq_method), c.method) << c.value;
    sip_message second(first.to_text(v4, transport_type::udp));
    EXPECT_EQ(s(second.cseq_method), s(first.cseq_method)) << c.value;
    // No particular number is demanded for a value such as "x" or 99999999999, which does not fit
    // in 32 bits; only that writing and reading it again does not change it.
    EXPECT_EQ(second.cseq, first.cseq) << c.value;
  }
}
