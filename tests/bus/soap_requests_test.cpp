// The documents posted to an application server: exact bytes for every builder (optional
// elements left out, escaping as marked), and each document well-formed for libxml2's xmllint.
#include "bus/soap_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Checks the request builders for an application server against documents written out by hand.
// goldens() calls the builders and pairs each result with its expected text, which wrapped()
// completes with the envelope. Both tests walk that one table: the first compares bytes, the
// second writes the documents to files and has xmllint parse them. A case added to the table is
// thus covered by both.
std::string text(str const& s) { return std::string(s.data(), size_t(s.length())); }
str s(char const* t) { return str(t); }

// Spelled out here and not built with the bus code, so that a change to the namespaces or the
// envelope's layout makes every case fail.
std::string const open_tag =
    "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:sns=\"http://www.velmora.org/pbx\"><env:Body>";
// The CR LF behind the envelope belongs to the expected bytes.
std::string const close_tag = "</env:Body></env:Envelope>\r\n";

std::string wrapped(std::string const& request) { return open_tag + request + close_tag; }

// The first call sets every field used here; the second leaves seconds, extension and agent alone.
// That shows both outcomes in one document: the second call still gets a Duration of 0, but no
// Extension and no Agent element.
std::vector<acd_queued_call> two_queued_calls() {
  acd_queued_call first;
  first.call_id = s("q1#a");
  first.from = s("\"Ann\" <sip:40@a.example>");
  first.to = s("<sip:80@a.example>");
  first.seconds = 75;
  first.state = s("wait_agent");
  first.extension = s("40@a.example");
  // Must come out as 41&amp;&lt;x&gt;, which shows that the agent is escaped.
  first.agent = s("41&<x>");
  acd_queued_call second;
  second.call_id = s("q2#b");
  second.from = s("<sip:+4930111@a.example>");
  second.to = s("<sip:80@a.example>");
  second.state = s("welcome");
  return {first, second};
}

struct golden {
  char const* name;
  str document;
  // The complete document, envelope and line end included, unlike a bare request element.
  std::string expected;
};

std::vector<golden> goldens() {
  // This display name and the apostrophes in `to` below bring in all five characters that need
  // escaping between them.
  str from = s("\"Ann & Co\" <sip:40@a.example>");
  str to = s("<sip:'81'@a.example>");
  // Distinct values make a swapped argument visible. The credit builder, for one, takes the
  // destination before from and to but writes it after them: d, f, t must come out as From f, To
  // t, Destination d. An empty Parameter1 is left out without renumbering, so a second parameter
  // given alone is still Parameter2.
  return {
      {"login escapes every value",
       soap_calling_card_login_request(s("c1#9"), s("c1#9"), s("1234@a.example"), from, to),
       wrapped("<sns:CallingCardLogin><CallID>c1#9</CallID><UniqueID>c1#9</UniqueID>"
               "<Account>1234@a.example</Account>"
               "<From>&quot;Ann &amp; Co&quot; &lt;sip:40@a.example&gt;</From>"
               "<To>&lt;sip:&apos;81&apos;@a.example&gt;</To></sns:CallingCardLogin>")},
      {"credit without parameters ends with the destination",
       soap_calling_card_credit_request(s("c1#9"), s("u1"), s("1234@a.example"), s("+4930123"), s("f"),
                                 s("t"), str(), str(), str()),
       wrapped("<sns:CallingCardCredit><CallID>c1#9</CallID><UniqueID>u1</UniqueID>"
               "<Account>1234@a.example</Account><From>f</From><To>t</To>"
               "<Destination>+4930123</Destination></sns:CallingCardCredit>")},
      {"credit with only the second parameter",
       soap_calling_card_credit_request(s("c1#9"), s("u1"), s("1234@a.example"), s("+4930123"), s("f"),
                                 s("t"), str(), s("gold<1>"), str()),
       wrapped("<sns:CallingCardCredit><CallID>c1#9</CallID><UniqueID>u1</UniqueID>"
               "<Account>1234@a.example</Account><From>f</From><To>t</To>"
               "<Destination>+4930123</Destination><Parameter2>gold&lt;1&gt;</Parameter2>"
               "</sns:CallingCardCredit>")},
      {"credit with all parameters",
       soap_calling_card_credit_request(s("c"), s("u"), s("a"), s("d"), s("f"), s("t"), s("1"), s("2"),
                                 s("3")),
       wrapped("<sns:CallingCardCredit><CallID>c</CallID><UniqueID>u</UniqueID><Account>a"
               "</Account><From>f</From><To>t</To><Destination>d</Destination><Parameter1>1"
               "</Parameter1><Parameter2>2</Parameter2><Parameter3>3</Parameter3>"
               "</sns:CallingCardCredit>")},
      {"cdr with a duration",
       soap_calling_card_cdr_request(s("c2#1"), s("c1#9"), s("+4930123"), from, s("t"), s("2")),
       wrapped("<sns:CallingCardCDR><CallID>c2#1</CallID><UniqueID>c1#9</UniqueID>"
               "<From>&quot;Ann &amp; Co&quot; &lt;sip:40@a.example&gt;</From><To>t</To>"
               "<Destination>+4930123</Destination><Duration>2</Duration></sns:CallingCardCDR>")},
      {"cdr without a duration leaves the element out",
       soap_calling_card_cdr_request(s("c2#1"), s("c1#9"), s("+4930123"), s("f"), s("t"), str()),
       wrapped("<sns:CallingCardCDR><CallID>c2#1</CallID><UniqueID>c1#9</UniqueID><From>f</From>"
               "<To>t</To><Destination>+4930123</Destination></sns:CallingCardCDR>")},
      {"ivr input keeps the five children in order",
       ivr_input_request(s("i1#7"), s("2<0>0"), from, to, s("127.0.0.1:5062")),
       wrapped("<sns:IVRInput><CallID>i1#7</CallID><Output>2&lt;0&gt;0</Output>"
               "<From>&quot;Ann &amp; Co&quot; &lt;sip:40@a.example&gt;</From>"
               "<To>&lt;sip:&apos;81&apos;@a.example&gt;</To><IpAdr>127.0.0.1:5062</IpAdr>"
               "</sns:IVRInput>")},
      {"ivr input with empty values keeps every element",
       ivr_input_request(str(), str(), str(), str(), str()),
       wrapped("<sns:IVRInput><CallID></CallID><Output></Output><From></From><To></To>"
               "<IpAdr></IpAdr></sns:IVRInput>")},
      {"acd welcome without calls is the queue alone",
       build_acd_welcome(s("sip:80@a.example"), {}),
       wrapped("<sns:ACDWelcome><Queue>sip:80@a.example</Queue></sns:ACDWelcome>")},
      {"acd welcome repeats the group per call; state as is, extension and agent escaped",
       build_acd_welcome(s("sip:80@a.example"), two_queued_calls()),
       wrapped("<sns:ACDWelcome><Queue>sip:80@a.example</Queue>"
               "<CallID>q1#a</CallID><From>&quot;Ann&quot; &lt;sip:40@a.example&gt;</From>"
               "<To>&lt;sip:80@a.example&gt;</To><Duration>75</Duration><State>wait_agent</State>"
               "<Extension>40@a.example</Extension><Agent>41&amp;&lt;x&gt;</Agent>"
               "<CallID>q2#b</CallID><From>&lt;sip:+4930111@a.example&gt;</From>"
               "<To>&lt;sip:80@a.example&gt;</To><Duration>0</Duration><State>welcome</State>"
               "</sns:ACDWelcome>")},
      {"acd available",
       build_acd_available(s("q1#a"), s("sip:80@a.example"), s("4&1"), from, s("t")),
       wrapped("<sns:ACDAvailable><CallID>q1#a</CallID>"
               "<From>&quot;Ann &amp; Co&quot; &lt;sip:40@a.example&gt;</From><To>t</To>"
               "<Queue>sip:80@a.example</Queue><Agent>4&amp;1</Agent></sns:ACDAvailable>")},
  };
}

// A mismatch is reported with the case's name and does not stop the loop, so a change in the
// envelope shows all the cases it touches.
TEST(soap_requests, golden_bytes) {
  for (golden const& g : goldens()) EXPECT_EQ(text(g.document), g.expected) << g.name;
}

// Equal bytes would not reveal a mistake made both in a builder and in its expected text, such as
// a misspelled closing tag; an independent parser does.
TEST(soap_requests, every_document_passes_xmllint) {
  if (!test_support::have_program("xmllint")) GTEST_SKIP() << "xmllint missing";
  std::string dir = test_support::scratch_dir("soap_requests");
  // Numbers the files, since the case names contain blanks and a semicolon that would not suit a
  // shell command.
  int n = 0;
  for (golden const& g : goldens())
    test_support::write_file(dir + "/" + std::to_string(n++) + ".xml", text(g.document));
  std::string output;
  int status = test_support::run_command("xmllint --noout " + dir + "/*.xml 2>&1", &output);
  EXPECT_EQ(status, 0) << output;
  // xmllint is silent about a well-formed document with --noout, so any text is a complaint, even
  // when the exit status is 0.
  EXPECT_EQ(output, "");
}

}  // namespace
