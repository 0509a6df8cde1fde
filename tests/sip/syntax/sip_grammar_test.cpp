/*
 * Table-driven tests for the strict readers of SIP numbers, start lines and the Via protocol. Most
 * tables pair an input text with the expected verdict and value, and the loop below each table
 * names the failing input. Status codes go through both the bare reader and a parsed sip_message,
 * so that the two cannot drift apart. Request-line faults are checked through sip_message alone.
 * The readers report success by their return value and deliver results through reference
 * arguments, so a value is mostly compared only after a success.
 */
#include "sip/syntax/sip_grammar.h"

#include <gtest/gtest.h>

#include <string>

#include "sip/syntax/sip_message.h"

namespace {

std::string s(str const& v) { return std::string(v.data(), size_t(v.length())); }

// The numbers of a received message follow RFC 3261 25.1, where str::to_int would wrap or guess.
TEST(sip_grammar, numbers_are_digits_in_range_and_never_wrap) {
  // One text is judged against three upper limits: 4294967295 for CSeq, 255 for Max-Forwards and
  // 2147483647 for Content-Length. So "256" passes as a CSeq and as a length but not as a hop
  // count. The value columns count only where the matching flag is true.
  struct {
    char const* text;
    bool cseq_ok;
    uint32_t cseq;
    bool hops_ok;
    int hops;
    bool length_ok;
    int32_t length;
  } const cases[] = {
      {"1", true, 1, true, 1, true, 1},
      {"0068", true, 68, true, 68, true, 68},  // leading zeros are digits too (RFC 4475 wsinv)
      {" 70 ", true, 70, true, 70, true, 70},  // the value is trimmed of LWS
      {"255", true, 255, true, 255, true, 255},
      {"256", true, 256, false, 0, true, 256},
      {"4294967295", true, 4294967295u, false, 0, false, 0},
      {"4294967297", false, 0, false, 0, false, 0},  // to_int: 1
      {"2147483647", true, 2147483647u, false, 0, true, 2147483647},
      {"-1", false, 0, false, 0, false, 0},  // to_int: -1, to_unsigned: 0
      {"+1", false, 0, false, 0, false, 0},
      {"abc", false, 0, false, 0, false, 0},
      {"12abc", false, 0, false, 0, false, 0},  // to_int: 12
      {"1 2", false, 0, false, 0, false, 0},
      {"", false, 0, false, 0, false, 0},
      {"36893488147419103232", false, 0, false, 0, false, 0},  // 2^65 (RFC 4475 scalar02)
  };
  for (auto const& c : cases) {
    uint32_t cseq = 0;
    str method;
    // A CSeq needs a method, so one is appended to each text. The empty text becomes " INVITE",
    // which tests a method with no number before it.
    EXPECT_EQ(read_sip_cseq(str((std::string(c.text) + " INVITE").c_str()), cseq, method),
              c.cseq_ok)
        << c.text;
    if (c.cseq_ok) {
      EXPECT_EQ(cseq, c.cseq) << c.text;
      EXPECT_EQ(s(method), "INVITE");
    }
    // Starts at -1, which no row expects, so a reader that reported success without storing a
    // value would be caught.
    int hops = -1;
    EXPECT_EQ(read_sip_max_forwards(str(c.text), hops), c.hops_ok) << c.text;
    if (c.hops_ok) {
      EXPECT_EQ(hops, c.hops) << c.text;
    }
    int32_t length = -1;
    EXPECT_EQ(read_sip_content_length(str(c.text), length), c.length_ok) << c.text;
    if (c.length_ok) {
      EXPECT_EQ(length, c.length) << c.text;
    }
  }
}

TEST(sip_grammar, cseq_method_follows_after_lws) {
  uint32_t n = 0;
  str method;
  EXPECT_TRUE(read_sip_cseq(str("0009\r\n  INVITE"), n, method));  // folded (RFC 4475 wsinv)
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(s(method), "INVITE");
  // The four refusals are a missing method, no blank between number and method, a third word, and
  // a quote, which is not a token character.
  EXPECT_FALSE(read_sip_cseq(str("9"), n, method));
  EXPECT_FALSE(read_sip_cseq(str("9INVITE"), n, method));
  EXPECT_FALSE(read_sip_cseq(str("9 INVITE extra"), n, method));
  EXPECT_FALSE(read_sip_cseq(str("9 INV\"ITE"), n, method));
}

TEST(sip_grammar, status_codes_are_three_digits_from_100_to_699) {
  // 4294967496 is 2^32 + 200, so a reader that wrapped at 32 bits would take it for a valid 200.
  struct {
    char const* word;
    int status;  // 0: malformed
  } const cases[] = {{"100", 100}, {"200", 200}, {"699", 699}, {"099", 0},
                     {"700", 0},   {"2000", 0},  {"20", 0},    {"4294967496", 0},
                     {"-200", 0},  {"2a0", 0},   {"", 0}};
  for (auto const& c : cases) {
    int status = 0;
    EXPECT_EQ(read_sip_status(str(c.word), status), c.status != 0) << c.word;
    // Compared after a failure too: a refused code has to leave 0 behind and not a partly read
    // number.
    EXPECT_EQ(status, c.status) << c.word;
    // The parser holds a response to the same rule: a malformed code reads as 0, never wrapped.
    sip_message m(str((std::string("SIP/2.0 ") + c.word + " OK\r\n\r\n").c_str()));
    EXPECT_EQ(m.status, c.status) << c.word;
    EXPECT_EQ(m.syntax_fault.is_empty(), c.status != 0) << c.word;
  }
}

TEST(sip_grammar, start_lines_of_a_stream) {
  // The test only decides whether a line looks like SIP, so lines that are answered with an error
  // later still pass. A method with a character outside the token set, an empty version after
  // "SIP/" or a status that is not a number fails.
  struct {
    char const* line;
    bool sip;
  } const cases[] = {
      {"INVITE sip:a@b SIP/2.0", true},
      {"INVITE  sip:a@b   SIP/2.0  ", true},  // runs of blanks (RFC 4475 lwsstart, trws)
      {"INVITE sip:a@b; lr SIP/2.0", true},   // four words: the receive path answers 400
      {"OPTIONS sip:a@b sip/2.0", true},
      {"OPTIONS sip:a@b SIP/7.0", true},  // another version: the receive path answers 505
      {"SIP/2.0 200 OK", true},
      {"SIP/2.0 100", true},
      {"GET / HTTP/1.1", false},
      {"hello world, not SIP at all", false},
      {"INVITE sip:a@b", false},
      {"INVITE sip:a@b SIP/", false},
      {"INV<ITE sip:a@b SIP/2.0", false},
      {"SIP/2.0 OK", false},
      {"", false},
  };
  for (auto const& c : cases) {
    std::string const line = c.line;
    // The line is passed as a pointer pair whose end is one past the last byte. For the empty line
    // both pointers are equal.
    EXPECT_EQ(is_sip_start_line(line.data(), line.data() + line.size()), c.sip) << c.line;
  }
}

TEST(sip_grammar, request_line_faults_and_version) {
  // An unknown version is not a grammar fault: SIP/7.0 leaves the fault text empty and sets only
  // other_version, so callers have to check both.
  struct {
    char const* line;
    char const* fault;
    bool other_version;
  } const cases[] = {
      {"OPTIONS sip:a@b SIP/2.0", "", false},
      {"OPTIONS sip:a@b sip/2.0", "", false},
      {"OPTIONS sip:a@b SIP/2.0  ", "", false},
      {"OPTIONS sip:a@b SIP/7.0", "", true},
      {"OPTIONS sip:a@b", "Bad Request-Line", false},
      {"OPTIONS", "Bad Request-Line", false},
      {"OPTIONS sip:a@b; lr SIP/2.0", "Bad Request-Line", false},
  };
  for (auto const& c : cases) {
    // The CSeq line is valid and names the same method as the request line, so a reported fault
    // can only come from the request line.
    sip_message m(str((std::string(c.line) + "\r\nCSeq: 1 OPTIONS\r\n\r\n").c_str()));
    EXPECT_EQ(s(m.grammar_fault()), c.fault) << c.line;
    EXPECT_EQ(m.other_version, c.other_version) << c.line;
  }
}

}  // namespace

// The sent-protocol of a Via, its words joined by slashes whatever blanks stand between them,
// and the rest after it; a Via without three words gives its first word and what follows.
TEST(sip_grammar, via_sent_protocol_and_the_rest) {
  // A semicolon ends a word as a blank does, so "SIP/2.0/UDP;branch" leaves ";branch" as the rest.
  // "SIP/2.0/;x" has no third word, so the split falls back to the first blank-separated word,
  // which is the whole text, and the rest is empty.
  struct {
    char const* via;
    char const* protocol;
    char const* rest;
  } const cases[] = {
      {"SIP/2.0/UDP 10.0.0.1:5060;branch=z", "SIP/2.0/UDP", "10.0.0.1:5060;branch=z"},
      {"SIP / 2.0 / TCP host", "SIP/2.0/TCP", "host"},
      {"SIP/ 2.0/TLS h", "SIP/2.0/TLS", "h"},
      {"SIP /2.0/UDP h", "SIP/2.0/UDP", "h"},
      {"SIP/2.0 /UDP h", "SIP/2.0/UDP", "h"},
      {"SIP/2.0/\r\n UDP h", "SIP/2.0/UDP", "h"},
      {" SIP/2.0/TLS\th", "SIP/2.0/TLS", "h"},
      {"sip/2.0/udp host", "sip/2.0/udp", "host"},
      {"SIP/2.0/UDP;branch", "SIP/2.0/UDP", ";branch"},
      {"SIP/2.0/UDP", "SIP/2.0/UDP", ""},
      {"SIP/2.0 host", "SIP/2.0", "host"},
      {"SIP/2.0/;x", "SIP/2.0/;x", ""},
      {"", "", ""},
  };
  for (auto const& c : cases) {
    str rest;
    str const protocol = via_sent_protocol(str(c.via), &rest);
    EXPECT_EQ(std::string(protocol.data(), size_t(protocol.length())), c.protocol) << c.via;
    EXPECT_EQ(std::string(rest.data(), size_t(rest.length())), c.rest) << c.via;
  }
}
