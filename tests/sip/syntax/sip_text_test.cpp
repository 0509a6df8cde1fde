// Header text helpers: quoted lists, parameters, quoting, and the transport type value.
#include <gtest/gtest.h>

#include <string>

#include "sip/syntax/sip_text.h"
#include "sip/syntax/transport_type.h"

namespace {

// Copies by pointer and length, so a value that is a slice of a longer text compares and prints as
// just that slice.
std::string s(str const& v) { return std::string(v.data(), v.length()); }

// Items count from zero and come back without the blanks around them but with their quotes. In `a,
// "b,c" , d` the comma inside the quotes does not split, so item 1 is `"b,c"` and item 2 is `d`.
// An index past the last item gives an empty string, not an error.
TEST(sip_text, quoted_list_items) {
  struct {
    char const* text;
    int n;
    char const* want;
  } const cases[] = {
      {"a, \"b,c\" , d", 1, "\"b,c\""},
      {"a, \"b,c\" , d", 2, "d"},
      {"a, \"b,c\" , d", 3, ""},
      {"", 0, ""},
      {" x ", 0, "x"},
      {"\"unterminated, no item", 0, ""},  // the end inside quotes is no separator
      {"a\\,b,c", 1, "b"},                 // a backslash outside quotes protects nothing
  };
  for (auto const& c : cases)
    EXPECT_EQ(s(quoted_list_item(str(c.text), c.n, ',')), c.want) << c.text << " #" << c.n;
}

// Names match in any case, and a separator inside quotes belongs to the value: `NONCE="a,b;c"`
// read as `nonce` gives `a,b;c`. With a repeated name the first one wins, so `a=1;a=2` gives `1`.
// A name without a value and a name that is not there both read as empty, so the result alone
// cannot tell them apart.
TEST(sip_text, param_values) {
  struct {
    char const* text;
    char const* name;
    char sep;
    char const* want;
  } const cases[] = {
      {"Digest realm=\"x\", NONCE=\"a,b;c\", qop=auth", "nonce", ',', "a,b;c"},
      {"realm=\"say \\\"hi\\\"\"", "realm", ',', "say \"hi\""},
      {"transport=tcp;lr", "lr", ';', ""},
      {"lr;transport=tcp", "transport", ';', "tcp"},
      {"a = 1 ; b=2", "a", ';', "1"},
      {"a=1;a=2", "a", ';', "1"},
      {"", "a", ';', ""},
      {"=;=", "", ';', ""},
  };
  for (auto const& c : cases)
    EXPECT_EQ(s(get_param_value(str(c.text), str(c.name), c.sep)), c.want) << c.text;
}

// The single lookup serves as the reference here, so the two functions must agree even on odd
// input: a repeated `nonce`, empty values, stray commas and a quote that never closes.
TEST(sip_text, param_values_in_one_walk_match_one_at_a_time) {
  char const* const texts[] = {
      "Digest username=\"20000\",realm=\"localhost\",uri=\"sip:a\",nonce=\"n,1\","
      "response=\"r\\\"x\",algorithm=MD5",
      "Digest realm=\"x\", NONCE=\"a,b;c\", qop=auth, nonce=second",
      "uri=,response=\"\",nonce",
      "a = 1 , b=2,, =3, c",
      "\"unterminated, nonce=x",
      "",
  };
  str const names[] = {str("response"), str("nonce"), str("username"), str("uri"),
                       str("a"),        str("b"),     str("")};
  // Same order as `names`, because result `i` is checked against `names[i]`. The count `n` is
  // taken from `names`, so a name added there needs its pointer here too, or the call would read
  // past this array.
  str const* const pointers[] = {&names[0], &names[1], &names[2], &names[3],
                                 &names[4], &names[5], &names[6]};
  int const n = int(sizeof names / sizeof names[0]);
  for (char const* text : texts) {
    // Declared inside the loop so that a name missing from this text cannot show a value left from
    // the text before.
    str values[n];
    get_param_values(str(text), ',', pointers, values, n);
    for (int i = 0; i < n; i++)
      EXPECT_EQ(s(values[i]), s(get_param_value(str(text), names[i], ','))) << text << " " << i;
  }
}

// A quoted value reads as unquote_string reads the raw value, escaped or not, with or without
// text after its closing quote.
TEST(sip_text, quoted_param_values_read_as_unquote_string) {
  char const* const raw[] = {
      "\"plain\"", "\"\"", "\"a\\\"b\"", "\"a\\nb\"", "\"a\\\\\"", "\"a\" tail",
      "\"a\"b\"c\"", "\"x,y;z\"", "\"a\\\"b\" rest",
  };
  for (char const* value : raw) {
    // The parameter ahead of `nonce` holds an escaped quote. A walk that took `\"` for the closing
    // quote would lose its place before it reached `nonce`.
    std::string const text = std::string("other=\"\\\"q\", nonce=") + value;
    str const expected = unquote_string(str(value));
    // For the raw value `"a\"b" rest` both sides must give `a"b`: the escape is resolved and the
    // text after the closing quote is dropped.
    EXPECT_EQ(s(get_param_value(str(text.c_str()), str("nonce"), ',')), s(expected)) << text;
    EXPECT_EQ(s(get_param_value(str(text.c_str()), str("other"), ',')), "\"q") << text;
  }
}

// The walk from an offset reads what a walk of the text from there reads.
TEST(sip_text, param_values_after_an_offset_match_those_of_the_rest) {
  std::string const text = "Digest  username=\"u\", nonce=\"n\\\"1\",uri=sip:a";
  str const whole(text.c_str());
  str const names[] = {str("username"), str("nonce"), str("uri"), str("digest")};
  str const* const pointers[] = {&names[0], &names[1], &names[2], &names[3]};
  // Runs through the end position too, where the rest is empty. Most offsets fall inside a word or
  // a quoted value: from 9 the rest begins with `sername=`, and both walks have to treat that
  // alike.
  for (int from = 0; from <= whole.length(); from++) {
    str after[4], rest[4];
    get_param_values_after(whole, from, ',', pointers, after, 4);
    get_param_values(whole.view(from, whole.length()), ',', pointers, rest, 4);
    for (int i = 0; i < 4; i++) EXPECT_EQ(s(after[i]), s(rest[i])) << from << " " << i;
  }
}

TEST(sip_text, tokens_and_quoting) {
  // An empty string passes as a token, so a caller that needs at least one character has to check
  // for that itself.
  EXPECT_TRUE(is_token(str()));
  EXPECT_TRUE(is_token(str("abc-.!%*_+`'~9")));
  EXPECT_FALSE(is_token(str("a b")));
  // The quote, the tab and the control byte each get a backslash, while the byte 0xe9 goes through
  // unchanged.
  EXPECT_EQ(s(quote_string(str("a\"b\tc\xe9\x01"))), "\"a\\\"b\\\tc\xe9\\\x01\"");
  EXPECT_EQ(s(quote_string(str("a\r\nb"))), "\"a  b\"");  // never a line end inside a header
  EXPECT_EQ(s(quote_string(str())), "\"\"");
  EXPECT_EQ(s(quote_string(str("\\\\"))), "\"\\\\\\\\\"");
  // Unlike `quote_string`, `quote_text` leaves the tab without a backslash; the quote and the
  // backslash are still escaped.
  EXPECT_EQ(s(quote_text(str("a\"b\\c\td"))), "\"a\\\"b\\\\c\td\"");
  // The first quote without a backslash ends the value, so ` rest"` is dropped.
  EXPECT_EQ(s(unquote_string(str("\"a\\\"b\" rest\""))), "a\"b");
  // The backslash before `n` is kept as text and does not become a line end. With no closing
  // quote, as in the next check, the value runs to the end.
  EXPECT_EQ(s(unquote_string(str("\"a\\nb\""))), "a\\nb");
  EXPECT_EQ(s(unquote_string(str("\"open"))), "open");
  EXPECT_EQ(s(unquote_string(str("\""))), "");
  EXPECT_EQ(hex_pair_value('4', '1'), 0x41);
  EXPECT_EQ(hex_pair_value('f', 'F'), 0xff);
  // A character that is no hex digit counts as 0, so `z1` gives the same 0x01 as `01`. Code that
  // must reject bad pairs has to test the digits first.
  EXPECT_EQ(hex_pair_value('z', '1'), 0x01);
}

// Quoting in place writes exactly the bytes it measured, the same as quote_string, and nothing
// past them.
TEST(sip_text, quoting_in_place_matches_quote_string) {
  char const* const cases[] = {"", "localhost", "a\"b\tc\xe9\x01", "a\r\nb", "\\\\", "x\x7f"};
  for (char const* text : cases) {
    str const value(text);
    int const n = quoted_string_length(value);
    // Four guard bytes follow the measured length, and they must still be `####` after the write.
    // For `a\r\nb` the length is 6: two quotes and four characters, with the line end turned into
    // two blanks.
    std::string buffer(size_t(n) + 4, '#');
    char* end = write_quoted_string(buffer.data(), value);
    // The writer returns the position just past its last byte, so the distance from the start must
    // equal the measured length.
    EXPECT_EQ(end - buffer.data(), n) << text;
    EXPECT_EQ(buffer.substr(0, size_t(n)), s(quote_string(value))) << text;
    EXPECT_EQ(buffer.substr(size_t(n)), "####") << text;
  }
}

// Each line next_line finds in `text` (folds kept), in brackets.
std::string bracketed_lines(str const& text) {
  // `next_line` moves `p` forward on each call and sets `ls` and `le` around the line without its
  // line end. The loop stops when it returns false.
  char const* p = text.peek();
  char const* end = p + text.length();
  char const* ls;
  char const* le;
  std::string got;
  while (next_line(p, end, ls, le, true)) got += "[" + std::string(ls, le - ls) + "]";
  return got;
}

TEST(sip_text, lines_end_at_every_kind_of_line_end) {
  // LF CR after `d` counts as one line end; taken as two, it would put an extra `[]` before `[e]`.
  str text("a\r\n b\nc\rd\n\re\r\n\r\n\tf");
  std::string const got = bracketed_lines(text);
  // The fold after CR LF stays in the line; an empty line is never continued.
  EXPECT_EQ(got, "[a\r\n b][c][d][e][][\tf]");
}

// Lines longer than the scan's eight bytes end where short ones do.
TEST(sip_text, long_lines_end_at_every_kind_of_line_end) {
  // The text ends without a line end, and its last line must still be found.
  str text("Via: SIP/2.0/UDP 192.0.2.1\r\n ;branch=z9hG4bK1\nFrom: <sip:a@example.com>\r"
           "To: <sip:b@example.com>\n\rCall-ID: 0123456789abcdef\r\n\r\nv=0 body without end");
  std::string const got = bracketed_lines(text);
  EXPECT_EQ(got,
            "[Via: SIP/2.0/UDP 192.0.2.1\r\n ;branch=z9hG4bK1][From: <sip:a@example.com>]"
            "[To: <sip:b@example.com>][Call-ID: 0123456789abcdef][][v=0 body without end]");
}

// Words are read in any case and written back in lower case. An unknown or empty word becomes
// value 0, whose text is empty.
TEST(transport_type, words_and_values) {
  struct {
    char const* word;
    int value;
    char const* text;
  } const cases[] = {
      {"udp", 1, "udp"}, {"TCP", 2, "tcp"}, {"Tls", 3, "tls"}, {"sctp", 0, ""}, {"", 0, ""},
  };
  for (auto const& c : cases) {
    transport_type t = transport_type::from_text(str(c.word));
    EXPECT_EQ(t.value, c.value) << c.word;
    EXPECT_EQ(s(t.text()), c.text) << c.word;
  }
  EXPECT_EQ(s(transport_type().text()), "");
  // A number with no transport behind it also gives an empty text.
  EXPECT_EQ(s(transport_type(7).text()), "");
  EXPECT_TRUE(transport_type(2) == transport_type::from_text(str("tcp")));
}

}  // namespace

// The media type runs up to the `;`, with blanks and tabs around it ignored. A blank alone does
// not end it, so `x-pbx-config a=b` is compared whole and does not match.
TEST(content_type_is, compares_the_media_type_before_parameters_ignoring_case) {
  struct type_case {
    char const* value;
    bool matches;
  };
  type_case const cases[] = {
      {"x-pbx-config", true},
      {"x-pbx-config;a=b", true},
      {" X-PBX-Config ; a=b", true},
      {"x-pbx-config a=b", false},
      {"x-pbx-configx", false},
      {"text/plain", false},
      {"", false},
      {";x-pbx-config", false},
      {"x-pbx-config\t;", true},
  };
  for (type_case const& c : cases)
    EXPECT_EQ(content_type_is(c.value, "x-pbx-config"), c.matches) << c.value;
}
