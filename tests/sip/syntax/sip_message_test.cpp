// The SIP message record: parsing, header access, construction and repetition.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_message.h"

namespace {

std::string s(str const& v) { return std::string(v.data(), v.length()); }

// Builds a message text from lines joined with CR LF.
str crlf(std::string text) {
  // Works byte by byte without looking back, so a LF that already follows a CR gets another one.
  // Texts grow by one byte per LF: "a\nb" is 3 bytes before and 4 after, which matters when a
  // Content-Length is counted by hand.
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\r\n";
    else
      out += c;
  }
  return str(out.data(), int(out.size()));
}

// These are the values a header has to replace. The tables further down rely on them: a message
// without Max-Forwards is expected to read as 70, and one without CSeq as 0.
TEST(sip_message, new_message_defaults) {
  sip_message m;
  EXPECT_EQ(m.max_forwards, 70);
  EXPECT_EQ(m.port_index, -1);
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.cseq, 0u);
  EXPECT_FALSE(m.request);
  EXPECT_EQ(m.transport.value, 0);
}

// The first word decides the kind of message, and only the exact spelling "SIP/2.0" makes it a
// response. "sip/2.0 200 OK" is therefore read as a request with method "sip/2.0" and URI "200".
// For a response, method holds "SIP/2.0", so code must look at request before it trusts method.
TEST(sip_message, start_lines) {
  struct {
    char const* line;
    bool request;
    char const* method;
    char const* uri;
    int status;
    char const* reason;
  } const cases[] = {
      {"INVITE sip:a@h SIP/2.0", true, "INVITE", "sip:a@h", 0, ""},
      {"SIP/2.0 486 Busy Here", false, "SIP/2.0", "", 486, "Busy Here"},
      {"SIP/2.0 200", false, "SIP/2.0", "", 200, ""},
      {"sip/2.0 200 OK", true, "sip/2.0", "200", 0, ""},
      {"SIP/2.0 abc Odd", false, "SIP/2.0", "", 0, "Odd"},
      {"OPTIONS", true, "OPTIONS", "", 0, ""},
      {"SIP/2.0", false, "SIP/2.0", "", 0, ""},
      // Runs of blanks, a tab (not a separator), a folded line end (which ends the URI).
      {"  INVITE   sip:a@h  SIP/2.0", true, "INVITE", "sip:a@h", 0, ""},
      {"INVITE\tsip:a@h SIP/2.0", true, "INVITE\tsip:a@h", "SIP/2.0", 0, ""},
      {"INVITE sip:a@h\n SIP/2.0", true, "INVITE", "sip:a@h", 0, ""},
      {"INVITE\n sip:a@h SIP/2.0", true, "INVITE", "sip:a@h", 0, ""},
      {"   ", true, "", "", 0, ""},
      // Status lines: runs of blanks, blanks after the reason, a tab inside it, folds, codes
      // out of range or of other than three digits.
      {"SIP/2.0   180   Ringing  ", false, "SIP/2.0", "", 180, "Ringing"},
      {"SIP/2.0 200 OK  then more words ", false, "SIP/2.0", "", 200, "OK  then more words"},
      {"SIP/2.0 200 OK\tTab\t", false, "SIP/2.0", "", 200, "OK\tTab"},
      {"SIP/2.0 200\tOK", false, "SIP/2.0", "", 0, "OK"},
      {"SIP/2.0 200\n OK", false, "SIP/2.0", "", 200, "OK"},
      {"SIP/2.0 099 Low", false, "SIP/2.0", "", 0, "Low"},
      {"SIP/2.0 700 High", false, "SIP/2.0", "", 0, "High"},
      {"SIP/2.0 2000 Long", false, "SIP/2.0", "", 0, "Long"},
      {"SIP/2.0 20 Short", false, "SIP/2.0", "", 0, "Short"},
      {"SIP/2.0 699", false, "SIP/2.0", "", 699, ""},
  };
  for (auto const& c : cases) {
    // The first line end closes the start line and the second forms the empty line that ends the
    // head, so no header can influence the result.
    sip_message m(crlf(std::string(c.line) + "\n\n"));
    EXPECT_EQ(m.request, c.request) << c.line;
    EXPECT_EQ(s(m.method), c.method) << c.line;
    EXPECT_EQ(s(m.request_uri.to_text()), c.uri) << c.line;
    EXPECT_EQ(m.status, c.status) << c.line;
    EXPECT_EQ(s(m.reason), c.reason) << c.line;
  }
  // Text of length zero leaves request false, unlike a line of blanks, which counts as a request
  // with an empty method.
  sip_message empty{str()};
  EXPECT_FALSE(empty.request);
  EXPECT_EQ(empty.status, 0);
}

// Mixes long and compact names to show that both reach the same field. Headers with a field of
// their own do not appear in the headers list. Four remain there: o, k, Supported and X-No-Colon.
TEST(sip_message, headers_fill_fields_long_and_compact) {
  sip_message m(
      crlf("INVITE sip:b@h SIP/2.0\n"
           "v: SIP/2.0/UDP a;branch=z9hG4bK1\n"
           "Via: SIP/2.0/UDP b;branch=z9hG4bK2, SIP/2.0/TCP c;branch=z9hG4bK3\n"
           "f: <sip:a@h>;tag=1\n"
           "t: sip:b@h\n"
           "i: abc@h\n"
           "CSeq: 12 INVITE\n"
           "m: <sip:a@1.2.3.4>, \"x, y\" <sip:c@h;p=1,2>\n"
           "Route: <sip:p1;lr>,<sip:p2;lr>\n"
           "Record-Route: <sip:rr;lr>\n"
           "Max-Forwards: 69\n"
           "Expires: 300\n"
           "o: presence\n"
           "k: 100rel\n"
           "Supported: timer\n"
           "X-No-Colon\n"
           "c: text/plain\n"
           "l: 2\n"
           "\n"
           "hi"));
  // Two header lines give three entries, since the second line holds two values split at its
  // comma. The order of arrival is kept, across lines and within one.
  ASSERT_EQ(m.via.size(), 3u);
  EXPECT_EQ(s(m.via[2]), "SIP/2.0/TCP c;branch=z9hG4bK3");
  EXPECT_EQ(s(m.from.tag()), "1");
  EXPECT_EQ(s(m.to.uri().user()), "b");
  EXPECT_EQ(s(m.call_id), "abc@h");
  EXPECT_EQ(m.cseq, 12u);
  EXPECT_EQ(s(m.cseq_method), "INVITE");
  // The value has three commas but only one separates contacts. The one in the quoted name and the
  // one inside the angle brackets belong to their entries.
  ASSERT_EQ(m.contact.size(), 2u);
  EXPECT_EQ(s(m.contact[1].display_name()), "x, y");
  EXPECT_EQ(m.route.size(), 2u);
  EXPECT_EQ(m.record_route.size(), 1u);
  EXPECT_EQ(m.max_forwards, 69);
  EXPECT_EQ(s(m.expires), "300");
  EXPECT_EQ(s(m.get_header(c_event, str("o"))), "presence");
  EXPECT_EQ(s(m.get_header(str("o"))), "presence");
  // Given both the long and the compact name, the single getter returns the first match in message
  // order, here the k line, while get_headers returns both lines.
  EXPECT_EQ(s(m.get_header(c_supported, str("k"))), "100rel");
  EXPECT_EQ(m.get_headers(c_supported, str("k")).size(), 2u);
  // A header that is absent would read as empty too, so this alone does not prove that the line
  // was kept. The check of headers[3] below does.
  EXPECT_EQ(s(m.get_header(str("x-no-colon"))), "");
  ASSERT_EQ(m.headers.size(), 4u);
  EXPECT_EQ(s(m.headers[3].first), "X-No-Colon");
  ASSERT_EQ(m.other_bodies.size(), 1u);
  EXPECT_EQ(s(m.other_bodies[0]), "hi");
}

TEST(sip_message, folded_headers) {
  // After CR LF the fold stays in the value; after a bare LF the continuation is joined
  // without anything in between.
  sip_message crlf_fold(str("OPTIONS sip:h SIP/2.0\r\nSubject: a\r\n\tb\r\n\r\n"));
  EXPECT_EQ(s(crlf_fold.get_header(str("subject"))), "a\r\n\tb");
  sip_message lf_fold(str("OPTIONS sip:h SIP/2.0\nSubject: a\n\tb\nTo: <sip:x@h>\n\n"));
  EXPECT_EQ(s(lf_fold.get_header(str("subject"))), "ab");
  EXPECT_EQ(s(lf_fold.to.uri().user()), "x");
  // A lone CR ends a line as well, and two in a row end the head, so "body" is not read as a
  // header.
  sip_message cr_lines(str("OPTIONS sip:h SIP/2.0\rCall-ID: 7\r\rbody"));
  EXPECT_EQ(s(cr_lines.call_id), "7");
}

TEST(sip_message, content_length_forms) {
  // Each row is parsed twice, as part of a stream and as a whole datagram. The results differ for
  // a missing length, where only the datagram has a body, and for 999999, which is a fault only in
  // the datagram, since nothing more can follow it. With lengths 2 and then 5 the later one cuts
  // the body to "abcde", and the conflict is still reported.
  struct {
    char const* head;   // header lines before the empty line
    char const* after;  // bytes after the empty line
    int bodies;
    char const* body;
    char const* fault;           // syntax_fault
    char const* datagram_body;   // the body when parsed as a whole datagram (null: none)
    char const* datagram_fault;  // syntax_fault then
  } const cases[] = {
      {"Content-Length: 4\n", "abcdef", 1, "abcd", "", "abcd", ""},
      {"l: 4\n", "abcdef", 1, "abcd", "", "abcd", ""},
      {"Content-Length: 0\n", "abcdef", 0, "", "", nullptr, ""},
      // Missing: no body from a stream; a datagram's runs to its end (RFC 3261 18.3).
      {"", "abcdef", 0, "", "", "abcdef", ""},
      {"Content-Length: -5\n", "abcdef", 0, "", "Negative Content-Length", nullptr,
       "Negative Content-Length"},
      {"Content-Length: x\n", "abcdef", 0, "", "Bad Content-Length", nullptr, "Bad Content-Length"},
      {"Content-Length: 999999\n", "abcdef", 1, "abcdef", "", "abcdef", "Content-Length Too Large"},
      // No wrap: 2^32 + 1 is not 1.
      {"Content-Length: 4294967297\n", "abcdef", 0, "", "Bad Content-Length", nullptr,
       "Bad Content-Length"},
      {"Content-Length: 2\nl: 5\n", "abcdef", 1, "abcde", "Conflicting Content-Length", "abcde",
       "Conflicting Content-Length"},
      {"Content-Length: 3\nl: 3\n", "abcdef", 1, "abc", "", "abc", ""},
      {"CONTENT-LENGTH:3\n", "abcdef", 1, "abc", "", "abc", ""},
  };
  for (auto const& c : cases) {
    std::string text =
        std::string("MESSAGE sip:h SIP/2.0\nContent-Type: text/plain\n") + c.head + "\n" + c.after;
    sip_message m(crlf(text));
    // Stops the test on a wrong count, because the next check reads the first entry.
    ASSERT_EQ(int(m.other_bodies.size()), c.bodies) << c.head;
    if (c.bodies) {
      EXPECT_EQ(s(m.other_bodies[0]), c.body) << c.head;
    }
    EXPECT_EQ(s(m.syntax_fault), c.fault) << c.head;
    // The length is consumed by parsing and not stored as a header, so a look-up by either of its
    // names finds nothing.
    EXPECT_TRUE(m.get_header(c_content_length, c_l).is_empty()) << c.head;
    sip_message d;
    // The flag must be set before assign, because assign does the parsing. The constructor that
    // takes a text parses at once and leaves no chance to set it, hence the default-constructed
    // message.
    d.whole_datagram = true;
    d.assign(crlf(text));
    ASSERT_EQ(d.other_bodies.size(), c.datagram_body ? 1u : 0u) << c.head;
    if (c.datagram_body) {
      EXPECT_EQ(s(d.other_bodies[0]), c.datagram_body) << c.head;
    }
    EXPECT_EQ(s(d.syntax_fault), c.datagram_fault) << c.head;
  }
  // Without an empty line the body area is empty but a positive length still classifies it.
  sip_message no_blank(crlf("INVITE sip:h SIP/2.0\nContent-Type: application/sdp\nl: 10"));
  EXPECT_EQ(no_blank.sdp_bodies.size(), 1u);
  // The SDP body is created from no text at all, so it exists as an entry but has no media lines.
  EXPECT_TRUE(no_blank.sdp_bodies[0].media_lines.empty());
}

TEST(sip_message, body_types) {
  // The type is compared without regard to case, and parameters after the semicolon do not matter.
  // An empty type is not an error: the body lands in other_bodies.
  struct {
    char const* type;
    int sdp;
    int other;
  } const cases[] = {
      {"application/sdp", 1, 0},
      {"APPLICATION/SDP ; charset=x", 1, 0},
      {"application/dtmf-relay", 0, 1},
      {"", 0, 1},
  };
  for (auto const& c : cases) {
    sip_message m(crlf(std::string("INFO sip:h SIP/2.0\nContent-Type: ") + c.type +
                       "\nContent-Length: 5\n\nv=0\r\n"));
    EXPECT_EQ(int(m.sdp_bodies.size()), c.sdp) << c.type;
    EXPECT_EQ(int(m.other_bodies.size()), c.other) << c.type;
  }
}

TEST(sip_message, multipart_bodies) {
  // Written with explicit CR LF instead of going through crlf, so that body.size() is the exact
  // length announced below.
  std::string body =
      "--b1\r\n"
      "Content-Type: application/sdp\r\n"
      "\r\n"
      "v=0\r\nm=audio 1 RTP/AVP 0\r\n"
      "\r\n--b1\r\n"
      "content-type: application/isup\r\n"
      "\r\n"
      "ISUP\r\n"
      "--b1\r\n"
      "Content-Type: application/pidf+xml\r\n"
      "\r\n"
      "<x/>\r\n"
      "--b1--\r\n"
      "epilogue";
  std::string text =
      "INVITE sip:h SIP/2.0\r\nContent-Type: multipart/mixed;boundary=\"b1\"\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  sip_message m(str(text.data(), int(text.size())));
  // Three parts are sorted by type: one goes to sdp_bodies and two go to other_bodies in their
  // order. The epilogue after the closing delimiter appears in neither list.
  ASSERT_EQ(m.sdp_bodies.size(), 1u);
  EXPECT_EQ(m.sdp_bodies[0].media_lines.size(), 1u);
  ASSERT_EQ(m.other_bodies.size(), 2u);
  // A lower-case header name counts too; the CR LF before a delimiter is not part of the body.
  EXPECT_EQ(s(m.other_bodies[0]), "ISUP");
  EXPECT_EQ(s(m.other_bodies[1]), "<x/>");
  // The message's own content_type no longer says multipart/mixed after parsing. It holds the type
  // of the last part, so it cannot be used to find out how the message arrived.
  EXPECT_EQ(s(m.content_type), "application/pidf+xml");

  // No boundary parameter: the body stays one text body.
  sip_message nb(crlf("INVITE sip:h SIP/2.0\nContent-Type: multipart/mixed\nl: 3\n\nabc"));
  EXPECT_EQ(nb.other_bodies.size(), 1u);
  // No closing delimiter, and a part without a head.
  sip_message open(
      crlf("INVITE sip:h SIP/2.0\nContent-Type: multipart/mixed;boundary=x\n"
           "l: 14\n\n--x\nraw part"));
  // Without a closing delimiter the last part runs to the end of the text. With no empty line
  // inside, the whole part is taken as its body.
  ASSERT_EQ(open.other_bodies.size(), 1u);
  EXPECT_EQ(s(open.other_bodies[0]), "raw part");
}

// The first half works on the stored header list, the second on values that get_any_header and
// get_any_headers derive from the message's fields.
TEST(sip_message, header_access) {
  sip_message m;
  m.add_header(str("Allow"), str("INVITE, BYE"));
  m.add_header(str("allow"), str("ACK"));
  m.add_header(c_authorization, str("Digest a=1, b=2"));
  // add_header appends and does not merge, so two Allow entries exist despite the different case
  // of their names. The single getter returns the first of them unsplit.
  EXPECT_EQ(s(m.get_header(c_allow)), "INVITE, BYE");
  // Splitting turns "INVITE, BYE" and "ACK" into three values. The pieces are not trimmed, so "
  // BYE" keeps its leading blank and a caller has to trim before comparing.
  auto split = m.get_headers(c_allow, str(), true, ',');
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(s(split[1]), " BYE");
  // Authorization stays in one piece although it contains a comma, because there commas separate
  // the parameters of a single credential. Allow is a list and is split into three.
  EXPECT_EQ(m.get_any_headers(c_authorization).size(), 1u);
  EXPECT_EQ(m.get_any_headers(c_allow).size(), 3u);
  // Replaces both Allow entries by a single one, which goes to the end of the list and takes the
  // spelling given here. That leaves Authorization at index 0 and ALLOW at index 1.
  m.set_header(str("ALLOW"), str("OPTIONS"));
  ASSERT_EQ(m.headers.size(), 2u);
  EXPECT_EQ(s(m.headers[1].first), "ALLOW");
  EXPECT_EQ(m.get_header_pairs(c_allow, str()).size(), 1u);
  m.remove_header(c_allow, str());
  EXPECT_EQ(m.headers.size(), 1u);

  m.cseq = 12;
  m.cseq_method = m_invite;
  m.add_contacts(str("\"A\" <sip:a@h;x=1>;expires=5, <sip:b@h>"));
  // Nothing was added under this name. The text is put together from cseq and cseq_method, just as
  // the "70" below comes from the default of max_forwards.
  EXPECT_EQ(s(m.get_any_header(c_cseq)), "12 INVITE");
  EXPECT_EQ(s(m.get_any_header(c_max_forwards)), "70");
  // The single getter gives nothing for Contact even though two are set. Contacts have to be asked
  // for with the plural form, which also accepts the compact name m.
  EXPECT_EQ(s(m.get_any_header(c_contact)), "");
  auto contacts = m.get_any_headers(str("m"));
  ASSERT_EQ(contacts.size(), 2u);
  // Only the URI is returned. x=1 stands inside the angle brackets and belongs to it, while the
  // display name and expires=5 are left out.
  EXPECT_EQ(s(contacts[0]), "sip:a@h;x=1");
  // No length was ever set here, yet one value is returned, unlike get_header, which finds no
  // Content-Length even in a parsed message.
  EXPECT_EQ(m.get_any_headers(c_content_length).size(), 1u);
}

TEST(sip_message, list_splitting) {
  std::vector<name_addr> list;
  parse_name_addr_list(list, str("\"a, b\" <sip:a@h>, <sip:c@h;x=1,2>"));
  EXPECT_EQ(list.size(), 2u);
  list.clear();
  // A list of nothing but blanks and a comma yields no entries, not two empty ones.
  parse_name_addr_list(list, str(" , "));
  EXPECT_EQ(list.size(), 0u);
  std::vector<str> via;
  parse_via_list(via, str("SIP/2.0/UDP a, SIP/2.0/UDP b"));
  EXPECT_EQ(via.size(), 2u);
  via.clear();
  parse_via_list(via, str(""));
  EXPECT_EQ(via.size(), 0u);
  // An empty item ends the list: the first Via is kept, but the one after the double comma is not
  // read.
  parse_via_list(via, str("SIP/2.0/UDP a,,SIP/2.0/UDP b"));
  EXPECT_EQ(via.size(), 1u);
  // The parameter stands after the closing angle bracket, so it belongs to the header value and
  // not to the URI. Its value ends at the next semicolon.
  EXPECT_EQ(s(sip_param_value(str("<sip:a@h>;expires=60;q=0.5"), c_lexpires)), "60");
  EXPECT_EQ(s(sip_param_value(str("<sip:a@h>"), c_lexpires)), "");
}

// CSeq, Max-Forwards and Content-Length are read strictly: a malformed value is a fault and
// reads as 0 (the CSeq method then is its second word).
TEST(sip_message, numeric_headers_read_strictly) {
  // Headers a row does not mention are expected at their defaults: 0, an empty method and 70. A
  // malformed Max-Forwards reads as 0, not 70, so a bad header can be told from a missing one.
  struct numeric_case {
    char const* headers;
    uint32_t cseq;
    char const* cseq_method;
    int max_forwards;
    char const* fault;
  };
  // The limits are tested on both sides: 4294967295 is the largest CSeq and 4294967296 a fault,
  // 255 hops pass and 256 do not, and 2147483648 is one above the largest length. "5 INV<ITE"
  // loses its number but keeps its method. After a repeated CSeq the later values stand, 2 and B,
  // along with the fault.
  numeric_case const cases[] = {
      {"CSeq: 1 INVITE\nMax-Forwards: 70\n", 1, "INVITE", 70, ""},
      {"CSeq:   4294967295 \t ACK  \nMax-Forwards: 0\n", 4294967295u, "ACK", 0, ""},
      {"CSeq: 4294967296 INVITE\n", 0, "INVITE", 70, "Bad CSeq"},
      {"CSeq: 12INVITE\n", 0, "", 70, "Bad CSeq"},
      {"CSeq: 5 INV<ITE\n", 0, "INV<ITE", 70, "Bad CSeq"},
      {"CSeq: 5\n", 0, "", 70, "Bad CSeq"},
      {"CSeq:\n", 0, "", 70, "Bad CSeq"},
      {"CSeq: 7\n  BYE\n", 7, "BYE", 70, ""},
      {"Max-Forwards: 256\n", 0, "", 0, "Bad Max-Forwards"},
      {"Max-Forwards: -1\n", 0, "", 0, "Bad Max-Forwards"},
      {"Max-Forwards:\n", 0, "", 0, "Bad Max-Forwards"},
      {"Max-Forwards: 255\n", 0, "", 255, ""},
      {"Content-Length: 0\n", 0, "", 70, ""},
      {"Content-Length: -1\n", 0, "", 70, "Negative Content-Length"},
      {"Content-Length: 1x\n", 0, "", 70, "Bad Content-Length"},
      {"Content-Length:\n", 0, "", 70, "Bad Content-Length"},
      {"Content-Length: 2147483648\n", 0, "", 70, "Bad Content-Length"},
      {"l: 0\nContent-Length: 1\n", 0, "", 70, "Conflicting Content-Length"},
      {"CSeq: 1 A\nCSeq: 2 B\n", 2, "B", 70, "Duplicate CSeq"},
  };
  for (numeric_case const& c : cases) {
    sip_message m(crlf(std::string("OPTIONS sip:a@h SIP/2.0\n") + c.headers + "\n"));
    EXPECT_EQ(m.cseq, c.cseq) << c.headers;
    EXPECT_EQ(s(m.cseq_method), c.cseq_method) << c.headers;
    EXPECT_EQ(m.max_forwards, c.max_forwards) << c.headers;
    EXPECT_EQ(s(m.syntax_fault), c.fault) << c.headers;
  }
}

// Commas split a Via list only outside quotes, also far into long values, and an escaped
// quote neither ends nor opens a quoted text.
TEST(sip_message, via_lists_split_at_commas_outside_quotes) {
  struct via_case {
    char const* text;
    std::vector<std::string> items;
  };
  // Blanks around a separating comma are removed from the items. A quote that is never closed
  // yields no item at all, even though text stands before it. In the last row the blank item
  // between two commas ends the list, so h5 is missing while the first entry stays.
  via_case const cases[] = {
      {"SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-4162-1-0,SIP/2.0/UDP 192.0.2.2;branch=z9",
       {"SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-4162-1-0", "SIP/2.0/UDP 192.0.2.2;branch=z9"}},
      {"SIP/2.0/UDP host.example.com;x=\"a,b,c,d,e,f,g,h\";branch=z9hG4bK1 , SIP/2.0/TCP h2",
       {"SIP/2.0/UDP host.example.com;x=\"a,b,c,d,e,f,g,h\";branch=z9hG4bK1", "SIP/2.0/TCP h2"}},
      {"SIP/2.0/UDP host.example.com;x=\"a\\\",b\",SIP/2.0/UDP h3",
       {"SIP/2.0/UDP host.example.com;x=\"a\\\",b\"", "SIP/2.0/UDP h3"}},
      // Outside quotes a backslash takes the next byte as it is: this quote opens nothing.
      {"SIP/2.0/UDP host.example.com;x=a\\\"b,SIP/2.0/UDP h4",
       {"SIP/2.0/UDP host.example.com;x=a\\\"b", "SIP/2.0/UDP h4"}},
      {"SIP/2.0/UDP host.example.com;x=\"never closed, at all", {}},
      {"SIP/2.0/UDP host.example.com;branch=z9hG4bK77,   ,SIP/2.0/UDP h5",
       {"SIP/2.0/UDP host.example.com;branch=z9hG4bK77"}},
  };
  for (via_case const& c : cases) {
    std::vector<str> via;
    parse_via_list(via, str(c.text));
    std::vector<std::string> got;
    // Copying into strings lets one comparison cover the number, order and content of the items,
    // and a failure prints both lists.
    for (str const& v : via) got.push_back(s(v));
    EXPECT_EQ(got, c.items) << c.text;
  }
}

// Several parameters in one walk read what one look-up per name reads.
TEST(sip_message, param_values_in_one_walk_match_one_at_a_time) {
  // The texts aim at places where a single walk could lose its position: leading and doubled
  // semicolons, a semicolon inside quotes, a name in capitals, parameters without a value, and a
  // text with none.
  char const* const values[] = {
      "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-1;rport=5062;received=192.0.2.9",
      "SIP/2.0/UDP 192.0.2.1;RPORT;branch=z9hG4bK-2",
      ";;SIP/2.0/UDP h;;received=\"q;r\";rport",
      "SIP/2.0/UDP h",
      "SIP/2.0/UDP h;",
      "",
  };
  str const names[] = {str("received"), str("rport"), str("branch")};
  // The names are passed as an array of pointers, and results come back by position: found[i]
  // belongs to names[i], whatever order the parameters have in the text.
  str const* const pointers[] = {&names[0], &names[1], &names[2]};
  for (char const* text : values) {
    // Declared inside the loop, so each text starts with empty results and a value left from the
    // previous one cannot hide a parameter that was not found.
    str found[3];
    sip_param_values(str(text), pointers, found, 3);
    // The expected value comes from sip_param_value and not from a fixed text, so this test proves
    // that the two functions agree, not what either of them returns.
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(s(found[i]), s(sip_param_value(str(text), names[i]))) << text << " " << i;
  }
}

// clear empties what came from the headers but does not restore a new message: max_forwards stays
// 5 instead of going back to 70, and request stays true. Code that reuses a message must not count
// on the defaults after it.
TEST(sip_message, clear_keeps_the_transport_context) {
  sip_message m(crlf("INVITE sip:h SIP/2.0\nCall-ID: x\nVia: SIP/2.0/UDP a\n\n"));
  m.socket_key = str("udp:1");
  m.port_index = 7;
  m.max_forwards = 5;
  m.clear();
  EXPECT_EQ(s(m.socket_key), "udp:1");
  EXPECT_EQ(m.port_index, 7);
  EXPECT_EQ(m.max_forwards, 5);
  EXPECT_TRUE(m.request);
  EXPECT_TRUE(m.call_id.is_empty());
  EXPECT_TRUE(m.via.empty());
}

TEST(sip_message, request_and_response_construction) {
  name_addr from(str("<sip:a@h>;tag=f1")), to(str("<sip:b@h>"));
  // The last argument is the CSeq method. Left empty, it is taken from the request method, here
  // INVITE. The new request has no Via and no request URI yet, so both must be filled in later.
  sip_message req(m_invite, from, to, str("cid"), str());
  EXPECT_TRUE(req.request);
  EXPECT_EQ(s(req.cseq_method), "INVITE");
  EXPECT_EQ(req.max_forwards, 70);
  EXPECT_TRUE(req.via.empty());
  EXPECT_TRUE(req.request_uri.is_empty());
  sip_message ack(m_ack, from, to, str("cid"), m_ack);
  EXPECT_EQ(s(ack.cseq_method), "ACK");

  sip_message in(
      crlf("INVITE sip:b@h SIP/2.0\n"
           "Via: SIP/2.0/UDP a;branch=z9hG4bK1;rport=5060;received=1.2.3.4\n"
           "Via: SIP/2.0/UDP b;branch=z9hG4bK2\nVia: SIP/2.0/UDP c;branch=z9hG4bK3\n"
           "Record-Route: <sip:rr1;lr>, <sip:rr2;lr>\n"
           "From: <sip:a@h>;tag=f1\nTo: <sip:b@h>\nCall-ID: cid\nCSeq: 7 INVITE\n"
           "Contact: <sip:a@1.2.3.4>\nSubject: x\nContent-Type: text/plain\nl: 1\n\nx"));
  // These two do not come from the message text, so the test sets them by hand to see whether the
  // response takes them over.
  in.socket_key = str("udp:2");
  in.port_index = 3;
  // The response takes over what ties it to its request: Via list, Record-Route, From, To,
  // Call-ID, CSeq and the socket details. Contact, other headers and the body are left behind,
  // since they describe the sender of the request.
  sip_message resp(180, c_ringing, in);
  EXPECT_FALSE(resp.request);
  EXPECT_EQ(s(resp.method), "SIP/2.0");
  EXPECT_EQ(resp.status, 180);
  EXPECT_EQ(s(resp.reason), "Ringing");
  ASSERT_EQ(resp.via.size(), 3u);
  EXPECT_EQ(s(resp.via[0]), s(in.via[0]));
  EXPECT_EQ(resp.record_route.size(), 2u);
  EXPECT_EQ(s(resp.call_id), "cid");
  EXPECT_EQ(resp.cseq, 7u);
  // The To of the request had no tag and the constructor adds none, so whoever builds a response
  // that needs one has to set it.
  EXPECT_EQ(s(resp.to.tag()), "");
  EXPECT_EQ(s(resp.from.tag()), "f1");
  EXPECT_EQ(s(resp.socket_key), "udp:2");
  EXPECT_EQ(resp.port_index, 3);
  // Here the value is 0 and not the 70 of a new message, so this constructor does not leave the
  // default in place.
  EXPECT_EQ(resp.max_forwards, 0);
  EXPECT_TRUE(resp.contact.empty());
  EXPECT_TRUE(resp.headers.empty());
  EXPECT_TRUE(resp.content_type.is_empty());
  EXPECT_TRUE(resp.other_bodies.empty());
  // The constructor takes the status as given. 999 survives here, while the parser reads a code
  // above 699 as 0. An empty request is accepted too and gives an empty Via list.
  sip_message odd(999, str("Odd"), sip_message());
  EXPECT_EQ(odd.status, 999);
  EXPECT_TRUE(odd.via.empty());
}

// Requests count as repeated even when their Via branch differs, while responses must agree in
// branch and in RSeq. A request never matches a response, though From, Call-ID and CSeq are the
// same.
TEST(sip_message, repetitions) {
  char const* request =
      "INVITE sip:b@h SIP/2.0\nVia: SIP/2.0/UDP a;branch=%s\nFrom: <sip:a@h>;tag=1\n"
      "To: <sip:b@h>\nCall-ID: c\nCSeq: 1 INVITE\n\n";
  // The second %s stands before the final line end, so an extra header lands inside the head, and
  // an empty one leaves just the empty line that closes it.
  char const* response =
      "SIP/2.0 180 Ringing\nVia: SIP/2.0/UDP a;branch=%s\nFrom: <sip:a@h>;tag=1\n"
      "To: <sip:b@h>;tag=2\nCall-ID: c\nCSeq: 1 INVITE\n%s\n";
  // The request format has a single %s, so extra goes unused there. snprintf ignores surplus
  // arguments, which lets one helper serve both formats.
  auto make = [](char const* format, char const* branch, char const* extra) {
    char buf[512];
    snprintf(buf, sizeof buf, format, branch, extra);
    return sip_message(crlf(buf));
  };
  EXPECT_TRUE(make(request, "z9hG4bK1", "").is_repetition_of(make(request, "z9hG4bK2", "")));
  EXPECT_FALSE(make(response, "z9hG4bK1", "").is_repetition_of(make(response, "z9hG4bK2", "")));
  EXPECT_TRUE(make(response, "z9hG4bK1", "").is_repetition_of(make(response, "z9hG4bK1", "")));
  EXPECT_FALSE(make(response, "z9hG4bK1", "RSeq: 1\n")
                   .is_repetition_of(make(response, "z9hG4bK1", "RSeq: 2\n")));
  EXPECT_FALSE(make(request, "z9hG4bK1", "").is_repetition_of(make(response, "z9hG4bK1", "")));
  sip_message a(crlf("SIP/2.0 200 OK\nCall-ID: c\nCSeq: 1 BYE\n\n"));
  // Even a response compared with itself gives false here, so the relation is not reflexive and
  // cannot serve as a general equality test.
  EXPECT_FALSE(a.is_repetition_of(a));  // responses without Via never match
}

}  // namespace
