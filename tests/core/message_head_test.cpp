// Message heads, first complete message and header lookup, on hand-made cases and on SIP
// messages captured from sipp's built-in uac and uas scenarios (tests/core/data/sipp).

#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/message_head.h"
#include "core/text.h"
#include "support/test_support.h"

namespace {

std::string s_of(str const& s) { return std::string(s.peek(), static_cast<size_t>(s.length())); }
str from(std::string const& s) { return str(s.data(), static_cast<int32_t>(s.size())); }

struct capture {
  std::string name, text;
};

// A missing directory gives an empty list, which the callers must refuse themselves. readdir
// promises no order, so the sort by name keeps runs alike.
std::vector<capture> sipp_captures() {
  std::string dir = test_support::source_path("core/data/sipp");
  std::vector<capture> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.substr(n.size() - 4) == ".sip")
      out.push_back({n, test_support::read_file(dir + "/" + n)});
  }
  closedir(d);
  std::sort(out.begin(), out.end(),
            [](capture const& a, capture const& b) { return a.name < b.name; });
  return out;
}

// The announced body length of a captured message, read independently of the code under test.
size_t announced_length(std::string const& text) {
  // Finds this exact spelling only; 15 is its length with the colon, and stoul skips the blanks
  // and stops at the line end. No such header counts as 0.
  size_t p = text.find("Content-Length:");
  return p == std::string::npos ? 0 : std::stoul(text.substr(p + 15));
}

str const content_length("Content-Length");
str const compact_l("l");

}  // namespace

// The result is the offset just past the blank line, or 0 when there is none yet: the first case
// gives 8 + 2 + 4 + 4 = 18. Line ends before the first text do not close a head, so the fourth
// case reaches 9 and a lone CR LF gives 0.
TEST(message_head, head_end_over_line_end_styles) {
  struct {
    std::string text;
    int32_t end;
  } const cases[] = {
      {"INVITE x\r\nA: 1\r\n\r\n", 18},
      {"INVITE x\nA: 1\n\n", 15},
      {"INVITE x\r\nA: 1\r\n", 0},
      {"\r\n\r\nX\r\n\r\n", 9},
      {"A\r\rB", 3},
      {"A\r\n\nB", 4},  // CRLF then LF ends at the LF LF pair
      {"A\n\r\nB", 0},  // LF then CRLF does not
      {"", 0},
      {"\r\n", 0},
  };
  for (auto const& c : cases) EXPECT_EQ(head_end(from(c.text)), c.end) << c.text;
}

TEST(message_head, head_and_body_views) {
  str m = from("\r\nA: 1\r\n\r\nbody");
  // Leading line ends are left out of the head, while the blank line that closes it belongs to it.
  EXPECT_EQ(s_of(message_head(m)), "A: 1\r\n\r\n");
  EXPECT_EQ(s_of(message_body(m)), "body");
  EXPECT_EQ(message_head(m).block, m.block);
  EXPECT_TRUE(message_body(from("A: 1\r\n\r\n")).is_empty());
  EXPECT_TRUE(message_head(from("A: 1\r\n")).is_empty());
}

TEST(message_head, first_complete_message_waits_for_the_body) {
  std::string head = "MESSAGE x SIP/2.0\r\nContent-Length: 5\r\n\r\n";
  // Of 5 announced bytes 3 are there, so the result stays empty; with 7 there, the last 2 are left
  // for the next message.
  EXPECT_TRUE(first_complete_message(from(head + "abc")).is_empty());
  EXPECT_EQ(s_of(first_complete_message(from(head + "abcde"))), head + "abcde");
  EXPECT_EQ(s_of(first_complete_message(from(head + "abcdefg"))), head + "abcde");
  std::string compact = "MESSAGE x SIP/2.0\r\nl: 2\r\n\r\n";
  EXPECT_EQ(s_of(first_complete_message(from("\r\n\r\n" + compact + "xyz"))), compact + "xy");
  std::string none = "OPTIONS x SIP/2.0\r\nVia: a\r\n\r\n";
  EXPECT_EQ(s_of(first_complete_message(from(none + "junk"))), none);
}

TEST(message_head, refuses_bad_content_length) {
  // The large values test the arithmetic: 4294967301 is 2^32 + 5 and would wrap to 5 in 32 bits,
  // 2147483647 leaves no room in int32_t to add the head, and 16777217 is one above 16 MiB. 007 is
  // a valid 7, incomplete because only the 3 bytes "abc" follow.
  struct {
    char const* value;
    message_cut expect;
  } const cases[] = {
      {"-5", message_cut::malformed},         {"abc", message_cut::malformed},
      {"+5", message_cut::malformed},         {"5x", message_cut::malformed},
      {"", message_cut::malformed},           {"99999999999999999999", message_cut::malformed},
      {"4294967301", message_cut::malformed}, {"2147483647", message_cut::malformed},
      {"16777217", message_cut::malformed},   {"0", message_cut::complete},
      {" 3 ", message_cut::complete},         {"007", message_cut::incomplete},
  };
  for (auto const& c : cases) {
    std::string text =
        std::string("INVITE x SIP/2.0\r\nContent-Length: ") + c.value + "\r\n\r\nabc";
    str message;
    // Starting at -1 shows that a refused or incomplete cut writes the 0 itself.
    int32_t consumed = -1;
    EXPECT_EQ(cut_first_message(from(text), message, consumed), c.expect) << c.value;
    if (c.expect != message_cut::complete) {
      EXPECT_TRUE(message.is_empty());
      EXPECT_EQ(consumed, 0);
    } else {
      EXPECT_GE(message.length(), head_end(from(text)));
    }
  }
}

TEST(message_head, refuses_disagreeing_lengths_and_endless_heads) {
  str message;
  int32_t consumed;
  // With three body bytes present either length could be cut, so the two forms must agree: 1 and 3
  // are refused, 3 and 3 pass.
  str twice = from("INVITE x SIP/2.0\r\nContent-Length: 1\r\nl: 3\r\n\r\nabc");
  EXPECT_EQ(cut_first_message(twice, message, consumed), message_cut::malformed);
  str same = from("INVITE x SIP/2.0\r\nContent-Length: 3\r\nl: 3\r\n\r\nabc");
  EXPECT_EQ(cut_first_message(same, message, consumed), message_cut::complete);
  // A missing blank line is final once the head outgrows max_message_head, as more input cannot
  // repair it, while a head of 1000 bytes may still be completed.
  std::string endless = "INVITE x SIP/2.0\r\n" + std::string(max_message_head, 'a');
  EXPECT_EQ(cut_first_message(from(endless), message, consumed), message_cut::malformed);
  EXPECT_EQ(cut_first_message(from(endless.substr(0, 1000)), message, consumed),
            message_cut::incomplete);
  // A caller may allow bigger bodies (uploads) than the default.
  std::string big = "POST / HTTP/1.1\r\nContent-Length: 20000000\r\n\r\n";
  EXPECT_EQ(cut_first_message(from(big), message, consumed), message_cut::malformed);
  // The last argument raises the body limit to 33554432, so a body of 20000000 is merely not here
  // yet.
  EXPECT_EQ(cut_first_message(from(big), message, consumed, 32 * 1024 * 1024),
            message_cut::incomplete);
}

// Heads whose lines all end with CR LF are read in one pass; the same heads with bare LF line
// ends go the general way. Both must frame alike, whatever the length lines say. (A folded
// line always goes the general way.)
TEST(message_head, plain_and_general_heads_frame_alike) {
  // No outcome is fixed for these heads, only that both ways agree. Content-Lengthy and Cont would
  // catch a comparison by prefix, and the last head has no blank line, so it stays unfinished.
  char const* const heads[] = {
      "REGISTER sip:a SIP/2.0\r\nVia: x\r\nContent-Length: 3\r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\nContent-Length:0\r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\ncontent-length :\t 3 \r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\nl: 2\r\nContact: <sip:c>\r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\nContent-Length: 3\r\nl: 3\r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\nContent-Length: 3\r\nl: 2\r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\nContent-Length: 3x\r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\nContent-Length:\r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\nContent-Length\r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\nContent-Length: 99999999999\r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\nContent-Lengthy: 3\r\nCont: 1\r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\nContent-Length: 9\r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\n:Content-Length: 2\r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\nSubject: a\r\n b\r\nl: 1\r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\nX: a\rb\r\nl: 1\r\n\r\n",
      "REGISTER sip:a SIP/2.0\r\nVia: x\r\n",
  };
  auto cut = [](std::string const& text, std::string& message, int32_t& consumed) {
    str m;
    message_cut r = cut_first_message(from(text), m, consumed);
    message = s_of(m);
    return r;
  };
  for (char const* head : heads) {
    // With 0, 3 and 11 bytes present, a length of 3 is short, exact and exceeded in turn, and 9 is
    // met only by the last.
    for (std::string const& body : {std::string(), std::string("abc"), std::string("abcdefghijk")}) {
      std::string plain = std::string("\r\n") + head + body;
      // Only a CR directly before LF is removed from this copy, so the bare CR inside the X header
      // stays in both forms.
      std::string general = plain;
      // Bare LF line ends: the general walk reads these, with the same lengths.
      for (size_t at = general.find("\r\n"); at != std::string::npos; at = general.find("\r\n", at))
        general.erase(at, 1);
      std::string m1, m2;
      int32_t c1 = -1, c2 = -1;
      message_cut r1 = cut(plain, m1, c1);
      message_cut r2 = cut(general, m2, c2);
      EXPECT_EQ(r1, r2) << head << body;
      // An unfinished or refused cut consumes 0 bytes, and the two texts differ in length by their
      // CRs, so the remainders compare only after a complete cut.
      if (r1 != message_cut::complete || r2 != message_cut::complete) continue;
      // The same body bytes follow each head.
      EXPECT_EQ(plain.size() - size_t(c1), general.size() - size_t(c2)) << head << body;
      // The offset reduces to head_end of the message, so this compares the bodies alone.
      EXPECT_EQ(m1.substr(m1.size() - (m1.size() - size_t(head_end(from(m1))))),
                m2.substr(m2.size() - (m2.size() - size_t(head_end(from(m2))))))
          << head << body;
    }
  }
}

TEST(message_head, header_lookup_cases) {
  str head =
      from("X\r\ncontent-length:  12\r\nSubject: a\r\n b\r\nEmpty:\r\nNoSep\r\n\r\nBody: 1\r\n");
  EXPECT_EQ(s_of(header_value(head, content_length, ':', str::lws)), "12");
  // A line that starts with a blank continues the one before, so the fold is part of the result
  // and its inner line end is kept.
  EXPECT_EQ(s_of(find_header_line(head, str("Subject"), str(), ':', str::lws)), "Subject: a\r\n b");
  EXPECT_EQ(s_of(header_value(head, str("subject"), ':', str::lws)), "a\r\n b");
  EXPECT_TRUE(header_value(head, str("Empty"), ':', str::lws).is_empty());
  EXPECT_NE(header_value(head, str("Empty"), ':', str::lws).block, nullptr);  // found, empty
  // A null block is how a caller tells a missing header from one present with an empty value.
  EXPECT_EQ(header_value(head, str("Missing"), ':', str::lws).block, nullptr);
  EXPECT_TRUE(header_value(head, str("NoSep"), ':', str::lws).is_empty());
  EXPECT_EQ(s_of(header_value(head, str("Body"), ':', str::lws)), "1");  // bodies are searched too
  EXPECT_EQ(s_of(header_value_compact(from("l: 7\r\n"), content_length, compact_l, ':', str::lws)),
            "7");
  EXPECT_TRUE(find_header_line(head, str(), str(), ':', str::lws).is_empty());
}

TEST(message_head, captured_sipp_messages) {
  auto captures = sipp_captures();
  // Stops a missing data directory from passing as an empty loop.
  ASSERT_GE(captures.size(), 12u);
  for (auto const& c : captures) {
    str text = from(c.text);
    size_t body = announced_length(c.text);
    size_t head = c.text.find("\r\n\r\n") + 4;
    EXPECT_EQ(head_end(text), static_cast<int32_t>(head)) << c.name;
    // Checks the capture itself: it holds one message with nothing after it, which the comparison
    // with the whole text below relies on.
    EXPECT_EQ(head + body, c.text.size()) << c.name;
    EXPECT_EQ(s_of(first_complete_message(text)), c.text) << c.name;
    EXPECT_NE(s_of(header_value(text, str("call-id"), ':', str::lws)).find("@127.0.0.1"),
              std::string::npos)
        << c.name;
    str cseq = header_value(text, str("cseq"), ':', str::lws);
    EXPECT_TRUE(cseq.word(0, str::space).is_number()) << c.name;
    std::string method = s_of(cseq.word(1, str::space));
    EXPECT_TRUE(method == "INVITE" || method == "ACK" || method == "BYE")
        << c.name << " " << method;
    EXPECT_EQ(s_of(message_body(text)).size(), body) << c.name;
    // Incomplete until the last byte has arrived.
    EXPECT_TRUE(first_complete_message(from(c.text.substr(0, c.text.size() - 1))).is_empty())
        << c.name;
  }
}

TEST(message_head, pipelined_fragmented_and_keepalive_streams) {
  auto captures = sipp_captures();
  ASSERT_FALSE(captures.empty());
  std::string stream;
  std::vector<std::string> expected;
  for (auto const& c : captures) {
    // expected still holds the count of messages before this one, so messages 0, 3, 6 and so on
    // get two line ends in front.
    stream += (expected.size() % 3 == 0) ? "\r\n\r\n" : "";  // keep-alives between messages
    stream += c.text;
    expected.push_back(c.text);
  }
  // Feed the stream in fragments of several sizes; cut every complete message as it appears.
  for (size_t fragment : {1u, 7u, 100u, 1500u, 100000u}) {
    std::vector<std::string> got;
    str buffer;
    for (size_t p = 0; p < stream.size(); p += fragment) {
      std::string piece = stream.substr(p, fragment);
      buffer.append_bytes(piece.data(), static_cast<int32_t>(piece.size()));
      // One piece may complete several messages, so cutting goes on until the buffer holds no
      // complete one.
      for (;;) {
        str message;
        int32_t consumed;
        message_cut r = cut_first_message(buffer, message, consumed);
        ASSERT_NE(r, message_cut::malformed);
        if (r != message_cut::complete) break;
        got.push_back(s_of(message));
        // consumed also covers the keep-alive bytes skipped before the message; going by the
        // message's length would leave its last 4 bytes in the buffer after a keep-alive.
        buffer = buffer.substr_from(consumed);
      }
    }
    EXPECT_EQ(got, expected) << "fragment " << fragment;
    EXPECT_EQ(text_start(buffer), buffer.length());
  }
}
