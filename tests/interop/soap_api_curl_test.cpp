// The SOAP API of the running daemon against curl, xmllint and python3: every answer parses
// (also when it repeats "<&\"'"), what is no envelope gets 500, prefixes, letter case and a
// declaration are accepted; the table requests over rows 1 to 10; credit sums as python3's
// decimal adds them; dial plans and trunks stay in their domain; a raw CSTA socket gets its
// answers in order.
#include <thread>

#include "tests/interop/soap_daemon.h"

namespace {

using namespace soap_daemon_test;

// One daemon, with a second tenant, serves every test of this program but the last.
class soap_curl : public soap_daemon {
protected:
  // Returns a reference so that the suite's set-up can assign the pointer and its tear-down can
  // clear it. Tests share this one daemon and its tables, so rows written by one test are still
  // there for the next; expected row numbers and balances depend on that.
  static exchange*& shared() {
    static exchange* pbx = nullptr;
    return pbx;
  }
  // Runs once, before the first SetUp() and its checks for missing programs. The result is only
  // stored here; SetUp() asserts it, so a daemon that did not start fails each test with its log.
  static void SetUpTestSuite() {
    shared() = new exchange;
    started() = shared()->start("soap_curl", "", second_domain_rows);
  }
  static void TearDownTestSuite() {
    delete shared();
    shared() = nullptr;
  }
  static bool& started() {
    static bool ok = false;
    return ok;
  }
  void SetUp() override {
    soap_daemon::SetUp();
    // GTEST_SKIP in the base SetUp() returns from that function only. Without this check a missing
    // binary would be reported as a failed start instead of a skip.
    if (IsSkipped()) return;
    ASSERT_TRUE(started()) << shared()->log().substr(0, 3000);
  }
};

TEST_F(soap_curl, curl_requests_get_well_formed_answers) {
  exchange& pbx = *shared();
  // The status is compared as post() cuts it, from after the first space to the line end. An
  // unknown request in a valid envelope has no reason phrase, so "HTTP/1.1 200 " leaves "200 "
  // with its trailing space.
  struct {
    std::string document, status;
    bool empty_body;
  } const cases[] = {
      {envelope("<DBIndex><Table>users</Table></DBIndex>"), "200 Ok", false},
      {"<Envelope><Body><dbindex><TABLE>users</TABLE></dbindex></Body></Envelope>", "200 Ok", false},
      {"<S:ENVELOPE xmlns:S=\"x\"><S:body><p:DBIndex xmlns:p=\"y\"><p:Table>users</p:Table>"
       "</p:DBIndex></S:body></S:ENVELOPE>", "200 Ok", false},
      {"<foo/>", "500 Not Implemented", true},
      {"this is no XML", "500 Not Implemented", true},
      {envelope("<NoSuchRequest/>"), "200 ", true},
  };
  for (auto const& c : cases) {
    answer a = post(pbx, c.document);
    EXPECT_EQ(a.status, c.status) << c.document;
    EXPECT_EQ(a.body.empty(), c.empty_body) << c.document << a.body;
    // xmllint rejects an empty document, so only answers with a body are checked.
    if (!a.body.empty()) {
      EXPECT_EQ(xmllint(pbx, a.body), "");
    }
  }
  // A registration whose contact holds every character XML must escape.
  answer set = post(pbx, envelope("<DBSet><Table>registrations</Table><Column><Name>fuser</Name>"
                                  "<Value>1</Value></Column><Column><Name>contact</Name><Value>"
                                  "&lt;sip:100@127.0.0.1&gt;;x=&quot;&amp;&apos;&quot;</Value>"
                                  "</Column><Column><Name>user_agent</Name><Value>a&lt;b</Value>"
                                  "</Column></DBSet>"));
  EXPECT_EQ(xmllint(pbx, set.body), "");
  answer regs = post(pbx, envelope("<GetRegistrations><Extension>100</Extension><Domain>localhost"
                                   "</Domain></GetRegistrations>"));
  EXPECT_EQ(regs.status, "200 Ok");
  EXPECT_EQ(xmllint(pbx, regs.body), "");
  // The contact was sent with entities, and must come back in exactly this spelling. Another valid
  // escape, such as a numeric one for the apostrophe, would fail here.
  EXPECT_NE(regs.body.find("<Contact>&lt;sip:100@127.0.0.1&gt;;x=&quot;&amp;&apos;&quot;</Contact>"),
            std::string::npos) << regs.body;
  // Every answer of a session of provisioning requests parses, whatever it names.
  for (std::string const& body :
       {std::string("<CreateExtension><Extension>&lt;&amp;&quot;&apos;</Extension><Domain>localhost"
                    "</Domain></CreateExtension>"),
        std::string("<AddCredit><Extension>100</Extension><Domain>&lt;x&gt;</Domain><Amount>1"
                    "</Amount></AddCredit>"),
        std::string("<CreateTrunk><Name>a&amp;b</Name><Domain>localhost</Domain></CreateTrunk>"),
        std::string("<ReferCallRequest><User>100@localhost</User><Destination>sip:1@x</Destination>"
                    "</ReferCallRequest>")}) {
    answer a = post(pbx, envelope(body));
    // Only the status and well-formedness matter in this loop, not whether the request itself
    // succeeded.
    EXPECT_EQ(a.status, "200 Ok") << body;
    EXPECT_EQ(xmllint(pbx, a.body), "") << body;
  }
}

TEST_F(soap_curl, table_requests_over_rows_one_to_ten) {
  exchange& pbx = *shared();
  // Index 0 asks for a new row, and the answer names the row chosen. Getting 1 to 10 requires an
  // address book that is empty at this point. Row i holds number 200 + i, so row 7 holds 207.
  for (int i = 1; i <= 10; i++) {
    answer a = post(pbx, envelope("<DBSet><Table>adrbook</Table><Index>0</Index><Column><Name>"
                                  "number</Name><Value>" + std::to_string(200 + i) +
                                  "</Value></Column></DBSet>"));
    EXPECT_EQ(between(a.body, "<Index>", "</Index>"), std::to_string(i)) << a.body;
  }
  // Skip counts from the end that the search starts at, while the answer lists rows in ascending
  // order. With Back, Skip 1 and Max 2, row 10 is passed over and rows 8 and 9 are returned as "8
  // 9".
  struct {
    std::string fields, ids;
  } const searches[] = {
      {"<Max>2</Max>", "1 2"}, {"<Skip>3</Skip><Max>2</Max>", "4 5"},
      {"<Back>true</Back><Max>2</Max>", "9 10"}, {"<Back>true</Back><Skip>1</Skip><Max>2</Max>", "8 9"},
      {"<Column><Name>number</Name><Value>207</Value></Column>", "7"},
  };
  for (auto const& c : searches) {
    answer a = post(pbx, envelope("<DBSearch><Table>adrbook</Table>" + c.fields + "</DBSearch>"));
    std::string ids;
    // Joins the text of every Index element with spaces; 7 is the length of the opening tag.
    for (size_t at = a.body.find("<Index>"); at != std::string::npos; at = a.body.find("<Index>", at + 1))
      ids += (ids.empty() ? "" : " ") + a.body.substr(at + 7, a.body.find('<', at + 7) - at - 7);
    EXPECT_EQ(ids, c.ids) << c.fields;
  }
  post(pbx, envelope("<DBSet><Table>adrbook</Table><Index>4</Index><Column><Name>number</Name>"
                     "<Value>999</Value></Column></DBSet>"));
  answer get = post(pbx, envelope("<DBGet><Table>adrbook</Table><Index>4</Index><Column><Name>"
                                  "number</Name></Column></DBGet>"));
  EXPECT_EQ(between(get.body, "<Value>", "</Value>"), "999");
  // A DBSet with an existing index and no columns deletes the row.
  post(pbx, envelope("<DBSet><Table>adrbook</Table><Index>4</Index></DBSet>"));
  get = post(pbx, envelope("<DBGet><Table>adrbook</Table><Index>4</Index><Column><Name>number"
                           "</Name></Column></DBGet>"));
  // between() gives "" for an empty Value as well as for a missing one, so either form of answer
  // passes.
  EXPECT_EQ(between(get.body, "<Value>", "</Value>"), "");
  // The rows reached the disk: one file per row, the deleted one gone.
  EXPECT_NE(test_support::read_file(pbx.dir + "/adrbook/3.xml").find("203"), std::string::npos);
  EXPECT_EQ(test_support::read_file(pbx.dir + "/adrbook/4.xml"), "");
}

// Balances are compared as text after each step, so the number of decimals counts too. Python
// keeps the longest scale seen so far: 17.001 + 100.10 is 117.101, and adding 0.009 gives 117.110,
// not 117.11. Extension 101 must start with no credit, since the script starts from 0.
TEST_F(soap_curl, credit_sums_agree_with_python_decimal) {
  exchange& pbx = *shared();
  std::vector<std::string> const amounts = {"0.5", "12.75", "0.001", "7", "-3.25", "100.10",
                                            "0.009", "-0.5"};
  std::string expected_all;
  std::string script = "from decimal import Decimal\nb = Decimal(0)\nout = []\n";
  std::string balance;
  for (auto const& amount : amounts) {
    answer a = post(pbx, envelope("<AddCredit><Extension>101</Extension><Domain>localhost</Domain>"
                                  "<Amount>" + amount + "</Amount></AddCredit>"));
    EXPECT_NE(a.body.find("<Ok>true</Ok>"), std::string::npos) << a.body;
    balance += (balance.empty() ? "" : " ") + between(a.body, "<CreditBalance>", "</CreditBalance>");
    script += "b += Decimal('" + amount + "')\nout.append(str(b))\n";
  }
  // end='' leaves out the final newline, which would otherwise make the two strings differ.
  test_support::write_file(pbx.dir + "/sum.py", script + "print(' '.join(out), end='')\n");
  std::string python;
  test_support::run_command("python3 " + pbx.dir + "/sum.py", &python);
  EXPECT_EQ(balance, python);
}

TEST_F(soap_curl, dial_plans_and_trunks_stay_in_their_domain) {
  exchange& pbx = *shared();
  // The steps build on each other and must stay in this order. Row 9 is btrunk of the second
  // domain, so the first new trunk gets row 10. Localhost may neither take over row 9 nor delete
  // btrunk, and gw can be deleted once only.
  struct {
    std::string body, answer;
  } const steps[] = {
      {"<CreateTrunk><Name>gw</Name><Domain>localhost</Domain></CreateTrunk>",
       "<Index>10</Index>"},
      {"<CreateTrunk><Name>take</Name><Domain>localhost</Domain><trunk>9</trunk></CreateTrunk>",
       "<Ok>false</Ok><Index>0</Index>"},
      {"<CreateDialplan><Name>out</Name><Domain>localhost</Domain><Entry><pattern>0*</pattern>"
       "<trunk>gw</trunk></Entry></CreateDialplan>", "<Index>1</Index>"},
      {"<CreateDialplan><Name>out</Name><Domain>localhost</Domain><Entry><pattern>0*</pattern>"
       "</Entry></CreateDialplan>", "<Index>0</Index>"},
      {"<DeleteTrunk><Name>btrunk</Name><Domain>localhost</Domain></DeleteTrunk>", "<Ok>false</Ok>"},
      {"<DeleteTrunk><Name>gw</Name><Domain>localhost</Domain></DeleteTrunk>", "<Ok>true</Ok>"},
      {"<DeleteTrunk><Name>gw</Name><Domain>localhost</Domain></DeleteTrunk>", "<Ok>false</Ok>"},
  };
  for (auto const& step : steps) {
    answer a = post(pbx, envelope(step.body));
    EXPECT_EQ(a.status, "200 Ok");
    // Refusals also come with status 200, so the outcome is read from Ok or Index. The closing tag
    // in the expected text keeps "<Index>1</Index>" from matching an index of 10.
    EXPECT_NE(a.body.find(step.answer), std::string::npos) << step.body << "\n" << a.body;
  }
  // Row 9 must have survived both the attempt to take it over and the attempt to delete it.
  EXPECT_NE(test_support::read_file(pbx.dir + "/trunks/9.xml").find("btrunk"), std::string::npos);
  EXPECT_EQ(test_support::read_file(pbx.dir + "/trunks/10.xml"), "");
}

TEST_F(soap_curl, csta_socket_answers_in_order) {
  exchange& pbx = *shared();
  // csta() puts each piece in single quotes for the shell, so pieces must not contain an
  // apostrophe; the attributes use double quotes.
  std::string const ns = " xmlns=\"http://www.ecma-international.org/standards/ecma-323/csta/ed3\"";
  // Both requests travel in one write, so the daemon has to find where the first document ends and
  // answer each.
  std::string out = csta(pbx, {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><MakeCall" + ns +
                               "><callingDevice>sip:999@localhost</callingDevice></MakeCall>"
                               "<GenerateDigits" + ns + "/>"});
  size_t first = out.find("invalidDeviceID"), second = out.find("serviceNotSupported");
  EXPECT_NE(out.find("answers 2"), std::string::npos) << out;
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(second, std::string::npos) << out;
  // The checks above are needed as well: a missing second answer is npos, which is larger than any
  // position and would pass here.
  EXPECT_LT(first, second) << out;
  // The write boundary falls inside the tag name deviceID, so the daemon must keep the partial
  // element until the rest arrives, and then answer once.
  out = csta(pbx, {"<csta:HoldCall xmlns:csta=\"u\"><callToBeHeld><callID>x</callID><device",
                   "ID>sip:100@localhost</deviceID></callToBeHeld></csta:HoldCall>"});
  EXPECT_NE(out.find("answers 1"), std::string::npos) << out;
  EXPECT_NE(out.find("<operation>invalidCallID</operation>"), std::string::npos) << out;
  // The client's own text precedes the answer, so the document is taken from the first '<'.
  EXPECT_EQ(xmllint(pbx, out.substr(out.find('<'))), "");
  // An element that never closes is cut off at 64 KiB: no answer, the connection closed.
  out = csta(pbx, {"<MakeCall><callingDevice>" + std::string(70000, 'x')});
  EXPECT_NE(out.find("answers 0"), std::string::npos) << out.substr(0, 300);
}

TEST_F(soap_curl, oversized_and_deeply_nested_bodies_leave_the_daemon_serving) {
  exchange& pbx = *shared();
  std::string deep;
  // None of the 10000 elements is closed. The request is still expected to get a well-formed
  // answer with status 200, not a dropped connection.
  for (int i = 0; i < 10000; i++) deep += "<a>";
  answer nested = post(pbx, envelope("<DBGet>" + deep + "</DBGet>"));
  EXPECT_EQ(nested.status, "200 Ok");
  EXPECT_EQ(xmllint(pbx, nested.body), "");
  // 10 << 20 is 10485760 characters. post() hands curl a file, so the size does not run into the
  // limit on command-line length.
  answer big = post(pbx, envelope("<DBIndex><Table>" + std::string(10 << 20, 'x') +
                                  "</Table></DBIndex>"));
  EXPECT_NE(big.status, "200 Ok");  // refused or closed: more than a request may hold
  answer after = post(pbx, envelope("<DBIndex><Table>users</Table></DBIndex>"));
  EXPECT_EQ(after.status, "200 Ok");
}

TEST_F(soap_daemon, untrusted_sources_are_not_served) {
  // The trusted list applies to a whole daemon, so this test starts its own instead of using the
  // shared one. The list names an address other than loopback, which makes the test's own requests
  // untrusted.
  exchange pbx;
  ASSERT_TRUE(pbx.start("soap_untrusted", "<soap_trusted_ip>192.0.2.1</soap_trusted_ip>"))
      << pbx.log().substr(0, 3000);
  std::string out = csta(pbx, {"<MakeCall><callingDevice>sip:100@localhost</callingDevice>"
                               "</MakeCall>"});
  EXPECT_NE(out.find("answers 0"), std::string::npos) << out;
  answer a = post(pbx, envelope("<DBGet><Table>extensions</Table><Index>1</Index><Column><Name>"
                                "password</Name></Column></DBGet>"));
  // Neither the status nor the form of the refusal is fixed here, only that the password does not
  // appear in the body.
  EXPECT_EQ(a.body.find("secret100"), std::string::npos) << a.body;
  EXPECT_NE(pbx.log().find("CSTA: request from untrusted IP address"), std::string::npos);
}

}  // namespace
