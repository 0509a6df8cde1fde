// Hostile and malformed input: every case gives a defined result, never a crash or a read past
// the end (the sanitizer build checks the latter). Texts are copied into buffers of their exact
// length so that a read past the end is caught.
#include <gtest/gtest.h>

#include <string>

#include "sip/syntax/name_addr.h"
#include "sip/syntax/sdp.h"
#include "sip/syntax/sip_message.h"
#include "sip/syntax/sip_uri.h"

namespace {

using namespace std::string_literals;

std::string s(str const& v) { return std::string(v.data(), v.length()); }

// Passing the length keeps embedded NUL bytes; a plain C string would end at the first one.
str exact(std::string const& text) { return str(text.data(), int(text.size())); }

TEST(hostile_input, malformed_values_have_defined_results) {
  struct {
    char const* what;
    // A std::string and not a char pointer, because the NUL case needs its full length, which the
    // s suffix on the literal preserves.
    std::string text;
  } const cases[] = {
      {"empty", ""},
      {"unterminated quote", "\"abc <sip:a@h>;tag=1"},
      {"lone quote", "\""},
      {"lone backslash in quotes", "\"\\"},
      {"parameter without '='", "<sip:a@h>;lr;;;x"},
      {"only separators", ";;;,,,===<<>>"},
      {"bad escapes", "sip:%G%%1%@h;%=%;?%&%="},
      {"trailing percent", "sip:a%"},
      {"nul bytes", "sip:a\0b@h\0;x=\0"s},
      {"brackets", "sip:[[[::1]]]]:99999999999;maddr=["},
      {"angle without end", "<<<<sip:a@h"},
      {"high bytes", "\xff\xfe<\x80sip:\xc3\xa9@h>;\xff=\xfe"},
  };
  for (auto const& c : cases) {
    sip_uri u(exact(c.text));
    u.host();
    u.set_port(str("1"));
    (void)u.to_text();
    // A fresh object, since the port of the first was changed above. Both sides of the comparison
    // are the same object, and only its completion matters.
    sip_uri b(exact(c.text));
    (void)sip_uri::equals(b, b);
    name_addr n(exact(c.text));
    n.tag();
    // Setting a tag makes to_text rebuild the value from its parsed pieces; without a change it
    // could hand back the stored text and the writer would go untested.
    n.set_tag(str("t"));
    (void)n.to_text();
    (void)n.to_angle_text();
    // The same texts also go to the SDP and list parsers, although none is written in their
    // grammar.
    sdp_session sdp(exact(c.text));
    (void)sdp.to_text(true);
    std::vector<name_addr> list;
    parse_name_addr_list(list, exact(c.text));
    std::vector<str> via;
    parse_via_list(via, exact(c.text));
    SUCCEED() << c.what;
  }
  // A percent sign without two hex digits after it is no escape, so "%G%" and "%1%" stay as
  // written, whereas "%41" would be decoded.
  EXPECT_EQ(s(sip_uri(str("sip:%G%%1%@h")).user()), "%G%%1%");
}

TEST(hostile_input, big_and_many) {
  // 65536 is one more than 16 bits can hold, so a length kept in 16 bits would come back as 0.
  std::string token(64 * 1024, 'a');
  std::string text = "INVITE sip:" + token + "@" + token + " SIP/2.0\r\nVia: SIP/2.0/UDP " + token +
                     ";branch=" + token + "\r\nFrom: \"" + token + "\" <sip:" + token +
                     ">;tag=" + token + "\r\nX-" + token + ": " + token + "\r\nCall-ID: " + token +
                     "\r\nContent-Length: 10\r\n\r\n0123456789";
  sip_message big(exact(text));
  EXPECT_EQ(big.request_uri.user().length(), 64 * 1024);
  EXPECT_EQ(big.from.tag().length(), 64 * 1024);
  // Without a Content-Type the ten bytes are not taken for SDP and land in other_bodies.
  EXPECT_EQ(big.other_bodies.size(), 1u);

  std::string many = "OPTIONS sip:h SIP/2.0\r\n";
  for (int i = 0; i < 10000; i++)
    many += "X-H" + std::to_string(i) + ": v\r\nVia: SIP/2.0/UDP h\r\n";
  many += "\r\n";
  sip_message m(exact(many));
  // Via lines are kept in their own list and not counted here, so 20000 lines split into two lists
  // of 10000.
  EXPECT_EQ(m.headers.size(), 10000u);
  EXPECT_EQ(m.via.size(), 10000u);
  // Looks up the last header added, in lower case, though it arrived as "X-H9999".
  EXPECT_EQ(s(m.get_header(str("x-h9999"))), "v");
}

TEST(hostile_input, messages_with_nul_bytes_and_odd_lengths) {
  struct {
    char const* what;
    std::string text;
    // SDP and other bodies together. The short names l and c in the texts are Content-Length and
    // Content-Type. A length of 2147483647 over two bytes still counts as one body, while
    // 4294967295, which is -1 when cut to 32 signed bits, gives none.
    size_t bodies;
  } const cases[] = {
      {"nul in start line", "INVITE sip:a\0@h SIP/2.0\r\n\r\n"s, 0},
      {"nul in header name", "OPTIONS x SIP/2.0\r\nA\0B: 1\r\nl: 3\r\n\r\n\0\0\0"s, 1},
      {"only line ends", "\r\n\r\n\r\n", 0},
      {"no line end", "INVITE", 0},
      {"length past the end", "MESSAGE x SIP/2.0\r\nl: 2147483647\r\n\r\nab", 1},
      {"most negative length", "MESSAGE x SIP/2.0\r\nl: -2147483648\r\n\r\nab", 0},
      {"length wrapping to negative", "MESSAGE x SIP/2.0\r\nl: 4294967295\r\n\r\nab", 0},
      {"multipart with empty boundary",
       "INVITE x SIP/2.0\r\nc: multipart/mixed;boundary=\r\nl: 9\r\n\r\n--\r\n--\r\n-", 1},
      {"multipart boundary at the end",
       "INVITE x SIP/2.0\r\nc: multipart/mixed;boundary=zz\r\nl: 4\r\n\r\n--zz", 0},
      {"folding only", "OPTIONS x SIP/2.0\r\n \r\n\t\r\n\r\n", 0},
  };
  for (auto const& c : cases) {
    sip_message m(exact(c.text));
    EXPECT_EQ(m.sdp_bodies.size() + m.other_bodies.size(), c.bodies) << c.what;
    // Even a text such as "INVITE" without a line end, which yields hardly any fields, must be
    // writable.
    str out = m.to_text(str(char(127), char(0), char(0), char(1)), transport_type::udp);
    EXPECT_FALSE(out.is_empty()) << c.what;
  }
}

}  // namespace
