// The live calls document: golden calls with trunks and levels, the domain and system views,
// and hostile party, trunk and state texts that must still give well-formed XML.
#include "web/forms/active_calls.h"

#include <gtest/gtest.h>

#include "tests/web/forms/list_fixture.h"
#include "web/server/ajax_answers.h"

using list_test::s;
using list_test::text;

namespace {

// Writes rows into the calls table by hand and compares the XML that xml_active_calls makes of
// them. Its first argument picks the view: true lists the calls of the given domain, false those
// of other domains as well.
class active_calls : public list_test::store_fixture {
public:
  // Returns the row number, which the document shows as Index. An empty reference makes a primary
  // call; the id of another call, as "c1" for the row "c1b", makes a leg of that call.
  int call(int d, std::string const& from, std::string const& to, std::string const& reference,
           char const* id) {
    int row = calls.new_row(false);
    calls.set(row, "id", id);
    calls.set(row, "reference", s(reference));
    calls.set(row, "domain", str(d, 0));
    calls.set(row, "from", s(from));
    calls.set(row, "to", s(to));
    // Noon on 19 December 2026 in UTC, which the golden texts repeat as 2026/12/19 12:00:00.
    calls.set(row, "start", "1797681600");
    calls.set(row, "state", "connected");
    return row;
  }
  // xmllint ends with status 0 only for text it can parse, so a caller first has to check that the
  // program is there.
  static bool well_formed(std::string const& document) {
    std::string dir = test_support::scratch_dir("xml");
    test_support::write_file(dir + "/calls.xml", document);
    return test_support::run_command("xmllint --noout " + dir + "/calls.xml 2>&1") == 0;
  }
};

TEST_F(active_calls, no_call_gives_an_empty_list) {
  EXPECT_EQ(text(xml_active_calls(true, "dom_calls.htm", domain)), "<Calls></Calls>");
  EXPECT_EQ(text(xml_active_calls(false, "reg_calls.htm", domain)), "<Calls></Calls>");
}

TEST_F(active_calls, golden_calls_with_trunks_and_levels) {
  int trunk = trunks.new_row(false);
  trunks.set(trunk, "name", "Carrier");
  int a = call(domain, "\"Alice\" <sip:41@localhost>", "<sip:+4930123@localhost;user=phone>", "",
               "c1");
  // The word after the blank is the level, shown in decibels against 4096: 20*log10(16/4096) is
  // -48.16, cut to -48.1, and the 4096 of stat1 gives 0.0.
  calls.set(a, "stat0", "1/2/3 16");
  calls.set(a, "stat1", "0/0 4096");
  int leg = call(domain, "\"Alice\" <sip:41@localhost>", "<sip:+4930123@localhost>", "c1", "c1b");
  // A trunk on the leg stands for the called side, so call a shows [Carrier] after To; call b has
  // the trunk on its own row and shows it after From.
  calls.set(leg, "trunk", str(trunk, 0));
  int b = call(domain, "<sip:+15551234@localhost>", "\"Bob\" <sip:42@localhost>", "", "c2");
  calls.set(b, "trunk", str(trunk, 0));
  calls.set(b, "stat0", "5/5");  // no level word
  calls.set(b, "state", "ringing");
  int foreign = call(other, "<sip:43@other.example>", "<sip:44@other.example>", "", "c3");
  std::string const first =
      "<Call><Start>2026/12/19 12:00:00</Start><From>Alice (41)</From><To>+4930123 [Carrier]</To>"
      "<State>connected</State><Index>" + std::to_string(a) +
      "</Index><Gain> (-48.1) (0.0)</Gain></Call>";
  std::string const second =
      "<Call><Start>2026/12/19 12:00:00</Start><From>+15551234 [Carrier]</From><To>Bob (42)</To>"
      "<State>ringing</State><Index>" + std::to_string(b) + "</Index><Gain></Gain></Call>";
  EXPECT_EQ(text(xml_active_calls(true, "", domain)), "<Calls>" + first + second + "</Calls>");
  std::string all = text(xml_active_calls(false, "", domain));
  EXPECT_NE(all.find("<Index>" + std::to_string(foreign) + "</Index>"), std::string::npos);
  EXPECT_EQ(all.find("<Index>" + std::to_string(leg) + "</Index>"), std::string::npos);
  // A primary row of another domain is not listed in this domain's view even with a leg here.
  call(domain, "<sip:43@other.example>", "<sip:41@localhost>", "c3", "c3b");
  EXPECT_EQ(text(xml_active_calls(true, "", domain)), "<Calls>" + first + second + "</Calls>");
  // The web server's long poll now answers with this document.
  register_active_calls();
  EXPECT_EQ(text(active_calls_source(true, domain)), "<Calls>" + first + second + "</Calls>");
}

TEST_F(active_calls, hostile_texts_still_give_well_formed_xml) {
  if (!test_support::have_program("xmllint")) GTEST_SKIP() << "xmllint missing";
  int trunk = trunks.new_row(false);
  // The explicit length of 8 keeps the zero byte, which would otherwise end the text. That byte
  // and the 1 after it are the two blanks before the closing bracket expected below.
  trunks.set(trunk, "name", s(std::string("T<1>&\"\0\x01", 8)));
  // Markup that breaks out of the quotes, a bare ampersand, control bytes, and bytes that are not
  // valid UTF-8, the encoding an XML parser assumes when none is declared.
  std::string const names[] = {
      "\" \\\"><img src=x onerror=alert(1)>\" <sip:6@evil.example>",
      "\"A & B\" <sip:7@evil.example>",
      std::string("\"nul\0\r\n\x1b\xff\xc3\" <sip:8@evil.example>", 31),
      "\"" + std::string(1024, '\xe9') + "\" <sip:9@evil.example>",
  };
  for (auto const& name : names) {
    int row = call(domain, name, name, "", "x");
    calls.set(row, "trunk", str(trunk, 0));
    // The length of 9 takes in the literal's terminating zero, so the state holds two control
    // bytes.
    calls.set(row, "state", s(std::string("<st&te\x02>", 9)));
    calls.set(row, "stat0", "x \"<");
  }
  // And 500 one-leg calls to an application.
  for (int i = 0; i < 500; i++) call(domain, "<sip:41@localhost>", "<sip:50@localhost>", "", "a");
  std::string doc = text(xml_active_calls(true, "", domain));
  EXPECT_EQ(doc.find("<img"), std::string::npos);
  EXPECT_NE(doc.find("&nbsp;"), 0u);
  EXPECT_EQ(doc.find("&nbsp;"), std::string::npos);  // no HTML entity in an XML document
  EXPECT_NE(doc.find("A &amp; B (7) [T&lt;1&gt;&amp;&quot;  ]"), std::string::npos) << doc.substr(0, 600);
  EXPECT_TRUE(well_formed("<?xml version=\"1.0\"?>\r\n<ResultSet><Token>1</Token>" + doc +
                          "</ResultSet>\r\n"))
      << doc.substr(0, 2000);
}

}  // namespace
