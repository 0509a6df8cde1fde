// The SOAP API: the entry's envelope rules, the table requests, account, dial-plan and trunk
// provisioning, each through handle_soap_request as the web server calls it.
#include "soap/soap_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "bus/bus.h"
#include "core/lock.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_admin.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "tests/store/admin_fixture.h"

using store_test::s;
using store_test::text_of;

namespace {

// The code starts at 200, the value post hands in, so a handler that leaves the code alone is read
// as a success. Reason and answer start empty.
struct reply {
  int code = 200;
  std::string reason, answer;
};

// One request on its way through the server: the document goes in as a str, and the three results
// come back through references. The lock is held until the function returns, so it covers the
// copying of both out strings as well as the call.
reply post(std::string const& document) {
  reply r;
  str reason, answer;
  mutex_guard hold(pbx_mutex);
  handle_soap_request(s(document), r.code, reason, answer);
  r.reason = text_of(reason);
  r.answer = text_of(answer);
  return r;
}

// The body is pasted in as it stands, so a test that wants a special character in a value has to
// write the entity itself, such as &lt;. Requests use the prefix soap, while replies come back
// with env and sns.
std::string envelope(std::string const& body) {
  return "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/"
         "envelope/\"><soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

// The answer element of a reply, without the envelope.
std::string inner(reply const& r) {
  // With an answer "<env:Body>X</env:Body>" b is 0, e is 11 and the head is 10 long, so the cut
  // starts at 10 and takes 11 - 0 - 10 = 1 character, the X.
  std::string const head = "<env:Body>", tail = "</env:Body>";
  size_t b = r.answer.find(head), e = r.answer.rfind(tail);
  // The question mark keeps an answer without a body apart from one whose body is empty, and the
  // whole text then appears in the failure message.
  if (b == std::string::npos || e == std::string::npos) return "?" + r.answer;
  return r.answer.substr(b + head.size(), e - b - head.size());
}

// Two domains stand ready in each test, so that a request for one can be shown to leave the other
// alone. Only a has an alias, "localhost", the domain that address look-up falls back on for an
// unknown host.
class soap_api : public store_test::admin_store {
protected:
  int a = 0, b = 0;
  void SetUp() override {
    admin_store::SetUp();
    a = domain("a.example", "localhost");
    b = domain("b.example", "");
  }
  static int domain(char const* name, char const* aliases) {
    web_session session = admin_in(0);
    return create_domain(session, s(name), s(aliases));
  }
  // create_user is given no domain; the session made for d carries it. That is why domains are
  // created in a session for 0 and accounts in one for their own domain.
  static int extension(int d, char const* name) {
    web_session session = admin_in(d);
    int u = create_user(session, {s(name)}, s("extensions"));
    // The id column of an account holds the number of its settings row in the table of its type:
    // extensions here, hoots for a paging group. Password and first name are read through this
    // link.
    users.set(u, s("id"), str(extensions.new_row(true), 0), true);
    return u;
  }
};

// Element names count without their prefix and in whatever case. The second document has no
// prefixes and lower-case request names; the third opens with a comment, is in capitals and uses a
// prefix x that it never declares. The table name is a value and is not treated this way, see
// Adrbook further down.
TEST_F(soap_api, entry_accepts_prefixes_case_and_declaration) {
  for (std::string doc : {envelope("<DBIndex><Table>users</Table></DBIndex>"),
                          std::string("<Envelope><Body><dbindex><table>users</table></dbindex>"
                                      "</Body></Envelope>"),
                          std::string("<!-- x --><S:ENVELOPE xmlns:S=\"u\"><S:BODY><x:DBINDEX>"
                                      "<x:Table>users</x:Table></x:DBINDEX></S:BODY></S:ENVELOPE>")}) {
    reply r = post(doc);
    EXPECT_EQ(r.code, 200) << doc;
    EXPECT_EQ(r.reason, "Ok") << doc;
    EXPECT_NE(r.answer.find("<sns:DBIndexResponse><Index>"), std::string::npos) << doc;
    // 17 is the 15 characters of the closing tag plus the two of the line end.
    EXPECT_EQ(r.answer.substr(r.answer.size() - 17), "</env:Envelope>\r\n");
  }
}

// Two outcomes are kept apart. A document that is no envelope gets 500 with a reason, while an
// envelope without a known request gets 200 with neither reason nor answer. DBGetX and DBGe are
// one letter longer and one shorter than DBGet, so a request name has to match as a whole.
TEST_F(soap_api, entry_refuses_what_is_no_envelope) {
  struct {
    std::string doc;
    int code;
    std::string reason;
  } const cases[] = {
      {"<foo/>", 500, "Not Implemented"},
      {"not xml at all", 500, "Not Implemented"},
      {envelope("<DBGetX/>"), 200, ""},
      {envelope("<x:DBGe/>"), 200, ""},
      {"<Envelope><Header><invokeID>1</invokeID></Header></Envelope>", 200, ""},
      {"<Envelope><Body/></Envelope>", 200, ""},
  };
  for (auto const& c : cases) {
    reply r = post(c.doc);
    EXPECT_EQ(r.code, c.code) << c.doc;
    EXPECT_EQ(r.reason, c.reason) << c.doc;
    EXPECT_EQ(r.answer, "") << c.doc;
  }
}

// Ten thousand nested elements would cost a parser that calls itself for each level as many stack
// frames, so this shows that depth alone does not bring the server down. Only the code is checked,
// as the DBGet names no table.
TEST_F(soap_api, deep_nesting_and_big_bodies_are_answered) {
  std::string deep;
  for (int i = 0; i < 10000; i++) deep += "<a>";
  for (int i = 0; i < 10000; i++) deep += "</a>";
  EXPECT_EQ(post(envelope("<DBGet>" + deep + "</DBGet>")).code, 200);
  EXPECT_EQ(post(std::string(10000, '<')).code, 500);
  // The table name is 10 << 20, that is 10485760 characters long. It has to pass through the
  // parser whole and then counts as an unknown table, which gives a response without an Index
  // element.
  std::string big = envelope("<DBIndex><Table>" + std::string(10 << 20, 'x') + "</Table></DBIndex>");
  reply r = post(big);
  EXPECT_EQ(inner(r), "<sns:DBIndexResponse></sns:DBIndexResponse>");
}

// The DBGet reads row 1, which the DBSet before it in the same body has just created, so requests
// run in document order. Just the response of the last one reaches the answer.
TEST_F(soap_api, header_changes_nothing_and_every_request_is_served) {
  std::string body = "<DBSet><Table>adrbook</Table><Index>0</Index><Column><Name>name</Name>"
                     "<Value>Ann</Value></Column></DBSet><DBGet><Table>adrbook</Table><Index>1"
                     "</Index><Column><Name>name</Name></Column></DBGet>";
  reply r = post(envelope(body));
  EXPECT_EQ(inner(r), "<sns:DBGetResponse><Column><Name>name</Name><Value>Ann</Value></Column>"
                      "</sns:DBGetResponse>");
  // This reads the row left by the first post. The whole answers are compared, so neither the
  // header nor the missing prefixes may show up in the reply.
  reply with_header = post("<Envelope><Header><invokeID>7</invokeID></Header><Body><DBGet><Table>"
                           "adrbook</Table><Index>1</Index><Column><Name>name</Name></Column>"
                           "</DBGet></Body></Envelope>");
  EXPECT_EQ(with_header.answer, r.answer);
}

TEST_F(soap_api, table_requests_on_rows_one_to_ten) {
  for (int i = 1; i <= 10; i++) {
    // Without an Index the DBSet adds a row, as it does with Index 0. Rows 1 to 10 get the numbers
    // 101 to 110, which the searches below rely on.
    reply r = post(envelope("<DBSet><Table>adrbook</Table><Column><Name>number</Name><Value>" +
                            std::to_string(100 + i) + "</Value></Column><Column><Name>domain</Name>"
                            "<Value>1</Value></Column></DBSet>"));
    EXPECT_EQ(inner(r), "<sns:DBSetResponse><Index>" + std::to_string(i) + "</Index></sns:DBSetResponse>");
  }
  // With rows 1 to 10 in place the answer is 11, one past the last row and not the number of rows.
  // Written with a capital A the table is unknown, and the Index is left out altogether.
  EXPECT_EQ(inner(post(envelope("<DBIndex><Table>adrbook</Table></DBIndex>"))),
            "<sns:DBIndexResponse><Index>11</Index></sns:DBIndexResponse>");
  EXPECT_EQ(inner(post(envelope("<DBIndex><Table>Adrbook</Table></DBIndex>"))),
            "<sns:DBIndexResponse></sns:DBIndexResponse>");
  // Skip is applied before Max: 3 and 2 pass over rows 1 to 3 and give 4 and 5. Back counts from
  // the end but still lists in rising order, so Skip 1 and Max 2 drop row 10 and give 8 9. Back
  // takes only the lower-case true; with TRUE the search runs forwards and finds row 1. Max 0
  // finds nothing, whereas no Max at all gives the ten rows. Several columns must match together,
  // and an unknown column matches no row.
  struct {
    std::string fields, ids;
  } const searches[] = {
      {"<Max>2</Max>", "1 2"},
      {"<Skip>3</Skip><Max>2</Max>", "4 5"},
      {"<Back>true</Back><Max>2</Max>", "9 10"},
      {"<Back>true</Back><Skip>1</Skip><Max>2</Max>", "8 9"},
      {"<Back>TRUE</Back><Max>1</Max>", "1"},
      {"<Max>0</Max>", ""},
      {"<Column><Name>number</Name><Value>105</Value></Column>", "5"},
      {"<Column><Name>number</Name><Value>105</Value></Column><Column><Name>domain</Name><Value>1"
       "</Value></Column>", "5"},
      {"<Column><Name>nope</Name><Value>1</Value></Column>", ""},
      {"<Column><Name>a</Name></Column><Column><Name>b</Name></Column><Column><Name>c</Name>"
       "</Column><Column><Name>d</Name></Column>", ""},
      {"", "1 2 3 4 5 6 7 8 9 10"},
  };
  for (auto const& c : searches) {
    std::string ids;
    std::string text = inner(post(envelope("<DBSearch><Table>adrbook</Table>" + c.fields + "</DBSearch>")));
    // The 7 is the length of "<Index>", so each id runs from there up to the next tag. Two
    // elements holding 4 and 5 become "4 5".
    for (size_t at = text.find("<Index>"); at != std::string::npos; at = text.find("<Index>", at + 1))
      ids += (ids.empty() ? "" : " ") + text.substr(at + 7, text.find('<', at + 7) - at - 7);
    EXPECT_EQ(ids, c.ids) << c.fields;
  }
  // Update, then delete.
  post(envelope("<DBSet><Table>adrbook</Table><Index>3</Index><Column><Name>name</Name><Value>"
                "&lt;&amp;&quot;&apos;</Value></Column></DBSet>"));
  // The update named only the name column, so the number 103 from the loop has to be still there.
  // The four special characters come back as the same entities they were sent as.
  EXPECT_EQ(inner(post(envelope("<DBGet><Table>adrbook</Table><Index>3</Index><Column><Name>name"
                                "</Name></Column><Column><Name>number</Name></Column></DBGet>"))),
            "<sns:DBGetResponse><Column><Name>name</Name><Value>&lt;&amp;&quot;&apos;</Value>"
            "</Column><Column><Name>number</Name><Value>103</Value></Column></sns:DBGetResponse>");
  // A DBSet with a row id and no columns deletes the row and still answers with its id, so a
  // caller that leaves out the columns by mistake loses the row.
  EXPECT_EQ(inner(post(envelope("<DBSet><Table>adrbook</Table><Index>7</Index></DBSet>"))),
            "<sns:DBSetResponse><Index>7</Index></sns:DBSetResponse>");
  EXPECT_FALSE(adrbook.has_row(7));
}

// Index 0 means two things: in a request it asks for a new row, in the answer it says that nothing
// was stored. An id outside the range must not be turned into a new row either, hence the check
// that the table is still empty.
TEST_F(soap_api, db_set_refuses_row_ids_outside_the_store_range) {
  for (std::string id : {"-5", "1000000000", "2147483647"}) {
    reply r = post(envelope("<DBSet><Table>adrbook</Table><Index>" + id + "</Index><Column><Name>"
                            "name</Name><Value>x</Value></Column></DBSet>"));
    EXPECT_EQ(inner(r), "<sns:DBSetResponse><Index>0</Index></sns:DBSetResponse>") << id;
  }
  EXPECT_EQ(adrbook.size(), 0);
}

// Contact and user agent are text that a phone supplies, and between them they hold the five
// characters XML reserves. A row without an event is reported as REGISTER, and without a tuser it
// has no Target.
TEST_F(soap_api, registrations_are_escaped) {
  int alice = extension(a, "201");
  int row = registrations.new_row(false);
  registrations.set(row, s("fuser"), str(alice, 0));
  registrations.set(row, s("contact"), s("<sip:201@1.2.3.4>;x=\"&'\""));
  registrations.set(row, s("user_agent"), s("Phone <1>"), true);
  std::string text = inner(post(envelope("<GetRegistrations><Extension>201</Extension><Domain>"
                                         "a.example</Domain></GetRegistrations>")));
  EXPECT_EQ(text, "<sns:GetRegResponse><Registration><Type>REGISTER</Type><Contact>&lt;sip:201@"
                  "1.2.3.4&gt;;x=&quot;&amp;&apos;&quot;</Contact><Device>Phone &lt;1&gt;"
                  "</Device></Registration></sns:GetRegResponse>");
}

// A mistyped domain must not fall back on a, although a carries the "localhost" alias. Otherwise
// the deletion would hit 201 in a, and the creation would put 300 there.
TEST_F(soap_api, unknown_domain_names_act_nowhere_with_two_tenants) {
  extension(a, "201");
  reply r = post(envelope("<DeleteExtension><Extension>201</Extension><domain>typo</domain>"
                          "</DeleteExtension>"));
  EXPECT_EQ(inner(r), "<sns:DeleteExtensionResponse><Ok>false</Ok></sns:DeleteExtensionResponse>");
  EXPECT_NE(find_user(a, s("201")), 0);
  r = post(envelope("<CreateExtension><Extension>300</Extension><Domain>typo</Domain>"
                    "</CreateExtension>"));
  EXPECT_EQ(inner(r), "<sns:CreateExtensionResponse><Index>0</Index></sns:CreateExtensionResponse>");
}

TEST_F(soap_api, create_extension_refuses_link_columns) {
  int other = extension(b, "500");
  // The settings row of an account in the other domain. If the request could set id to it, the new
  // extension in a would share the settings of 500 in b, password included.
  std::string settings_row = text_of(users.get(other, s("id")));
  // The fields id, type and alias tie an account to other rows and are passed over without failing
  // the request, as is the unknown colour. First_Name reaches the column first_name, so column
  // names are matched without regard to case.
  reply r = post(envelope("<CreateExtension><Extension>301</Extension><Domain>a.example</Domain>"
                          "<id>" + settings_row + "</id><type>hoots</type><alias>x</alias>"
                          "<First_Name>Ann</First_Name><password>pw1</password><colour>red</colour>"
                          "</CreateExtension>"));
  int account = find_user(a, s("301"));
  ASSERT_NE(account, 0);
  EXPECT_EQ(inner(r), "<sns:CreateExtensionResponse><Index>" + std::to_string(account) +
                          "</Index></sns:CreateExtensionResponse>");
  EXPECT_NE(text_of(users.get(account, s("id"))), settings_row);
  EXPECT_EQ(text_of(users.get(account, s("type"))), "extensions");
  EXPECT_EQ(text_of(extension_value(account, s("first_name"))), "Ann");
  EXPECT_EQ(text_of(extension_value(account, s("password"))), "pw1");
  // A second time the name is taken.
  EXPECT_EQ(inner(post(envelope("<CreateExtension><Extension>301</Extension><Domain>a.example"
                                "</Domain></CreateExtension>"))),
            "<sns:CreateExtensionResponse><Index>0</Index></sns:CreateExtensionResponse>");
}

// The cases run in order on one store. 201 exists in both domains: as a paging group it is not
// found, without a domain it is not touched, the third request deletes it in a, and the same
// request again finds nothing left.
TEST_F(soap_api, delete_extension_only_in_its_domain_and_type) {
  int ext = extension(a, "201");
  extension(b, "201");
  struct {
    std::string body, ok;
  } const cases[] = {
      {"<DeletePaging><Name>201</Name><domain>a.example</domain></DeletePaging>", "false"},
      {"<DeleteExtension><Extension>201</Extension></DeleteExtension>", "false"},
      {"<DeleteExtension><Extension>201</Extension><domain>a.example</domain></DeleteExtension>",
       "true"},
      {"<DeleteExtension><Extension>201</Extension><domain>a.example</domain></DeleteExtension>",
       "false"},
  };
  for (auto const& c : cases) {
    std::string text = inner(post(envelope(c.body)));
    EXPECT_NE(text.find("<Ok>" + c.ok + "</Ok>"), std::string::npos) << c.body << text;
  }
  EXPECT_FALSE(users.has_row(ext));
  EXPECT_NE(find_user(b, s("201")), 0);
}

// The parameter "a" is the beginning of add-credit and must not be taken for it. The other refused
// ones are "check" with an empty value, a column that does not exist and an empty name.
TEST_F(soap_api, set_extension_parameter_takes_whole_names) {
  int ext = extension(a, "201");
  users.set(ext, s("credit"), s("10"), true);
  struct {
    std::string parameter, value, ok;
  } const cases[] = {
      {"a", "5", "false"},       {"check", "", "false"},       {"add-credit", "2.50", "true"},
      {"first_name", "Bo", "true"}, {"no_such_column", "x", "false"}, {"", "", "false"},
  };
  for (auto const& c : cases) {
    std::string text = inner(post(envelope(
        "<SetExtensionParameterRequest><Extension>201@a.example</Extension><Parameter>" +
        c.parameter + "</Parameter><Value>" + c.value + "</Value></SetExtensionParameterRequest>")));
    EXPECT_NE(text.find("<Ok>" + c.ok + "</Ok>"), std::string::npos) << c.parameter << text;
  }
  // 10 plus 2.50. Had "a" with its 5 been accepted as add-credit, the balance would be 17.50.
  EXPECT_EQ(text_of(users.get(ext, s("credit"))), "12.50");
  EXPECT_EQ(text_of(extension_value(ext, s("first_name"))), "Bo");
}

// The fraction is added by place value, so 1.25 and 0.5 give 1.75 and not 1.30. The sum keeps the
// longer of the two fractions: 0.99 and 0.01 give 1.00, while 7 and 3 give plain 10. An empty
// balance counts as zero, and a negative one moves towards zero.
TEST_F(soap_api, add_credit_sums_decimals) {
  int ext = extension(a, "201");
  struct {
    std::string balance, amount, sum;
  } const cases[] = {
      {"1.25", "0.5", "1.75"}, {"12.5", "0.75", "13.25"}, {"7", "3", "10"}, {"", "5.00", "5.00"},
      {"0.99", "0.01", "1.00"}, {"-3.5", "1.25", "-2.25"},
  };
  for (auto const& c : cases) {
    // The balance is set anew for each case, so no sum carries over into the next.
    users.set(ext, s("credit"), s(c.balance), true);
    std::string text = inner(post(envelope("<AddCredit><Extension>201</Extension><Domain>a.example"
                                           "</Domain><Amount>" + c.amount + "</Amount></AddCredit>")));
    EXPECT_EQ(text, "<sns:AddCreditResponse><Ok>true</Ok><CreditBalance>" + c.sum +
                        "</CreditBalance></sns:AddCreditResponse>") << c.balance << "+" << c.amount;
  }
  EXPECT_NE(inner(post(envelope("<AddCredit><Domain>a.example</Domain><Amount>x</Amount>"
                                "</AddCredit>"))).find("<Ok>false</Ok>"), std::string::npos);
}

TEST_F(soap_api, dial_plans_and_trunks_as_a_table) {
  // Each step builds on the rows the earlier ones left, so a step added in between shifts both the
  // expected ids and the step numbers tested in the loop. Trunk 1 belongs to a and trunk 2 to b.
  struct {
    std::string body, answer;
  } const steps[] = {
      {"<CreateTrunk><Name>gw</Name><Domain>a.example</Domain><reg_registrar>sip.example x"
       "</reg_registrar></CreateTrunk>", "<sns:CreateTrunkResponse><Index>1</Index></sns:CreateTrunkResponse>"},
      {"<CreateTrunk><Name>bgw</Name><Domain>b.example</Domain></CreateTrunk>",
       "<sns:CreateTrunkResponse><Index>2</Index></sns:CreateTrunkResponse>"},
      {"<CreateTrunk><Name>x/y</Name><Domain>a.example</Domain></CreateTrunk>",
       "<sns:CreateTrunkResponse><Index>0</Index></sns:CreateTrunkResponse>"},
      // Another domain's trunk cannot be rewritten.
      {"<CreateTrunk><Name>mine</Name><Domain>a.example</Domain><trunk>2</trunk></CreateTrunk>",
       "<sns:CreateTrunkResponse><Ok>false</Ok><Index>0</Index></sns:CreateTrunkResponse>"},
      {"<CreateDialplan><Name>plan</Name><Domain>a.example</Domain></CreateDialplan>",
       "<sns:CreateDialplanResponse><Index>1</Index></sns:CreateDialplanResponse>"},
      {"<CreateDialplan><Name>plan</Name><Domain>a.example</Domain><Entry><pattern>0*</pattern>"
       "<trunk>gw</trunk><preference>1</preference></Entry></CreateDialplan>",
       "<sns:CreateDialplanResponse><Index>0</Index></sns:CreateDialplanResponse>"},
      {"<CreateDialplan><Name>plan</Name><Domain>a.example</Domain><Entry><pattern>0*</pattern>"
       "</Entry></CreateDialplan>",
       "<sns:CreateDialplanResponse><Index>0</Index></sns:CreateDialplanResponse>"},
      {"<CreateDialplan><Name>bplan</Name><Domain>b.example</Domain><Entry><pattern>9*</pattern>"
       "<trunk>gw</trunk><id>1</id></Entry></CreateDialplan>",
       "<sns:CreateDialplanResponse><Index>2</Index></sns:CreateDialplanResponse>"},
      {"<DeleteTrunk><Name>gw</Name><Domain>b.example</Domain></DeleteTrunk>",
       "<sns:DeleteTrunkResponse><Ok>false</Ok></sns:DeleteTrunkResponse>"},
      {"<DeleteTrunk><Name>gw</Name><Domain>a.example</Domain></DeleteTrunk>",
       "<sns:DeleteTrunkResponse><Ok>true</Ok></sns:DeleteTrunkResponse>"},
      {"<DeleteDialplan><Name>plan</Name><Domain>b.example</Domain></DeleteDialplan>",
       "<sns:DeleteDialplanResponse><Ok>false</Ok></sns:DeleteDialplanResponse>"},
      {"<DeleteDialplan><Name>plan</Name><Domain>a.example</Domain></DeleteDialplan>",
       "<sns:DeleteDialplanResponse><Ok>true</Ok></sns:DeleteDialplanResponse>"},
      {"<DeleteTrunk>text</DeleteTrunk>",
       "<sns:DeleteTrunkResponse><Ok>false</Ok></sns:DeleteTrunkResponse>"},
  };
  int n = 0;
  for (auto const& step : steps) {
    EXPECT_EQ(inner(post(envelope(step.body))), step.answer) << step.body;
    // The registrar was sent as "sip.example x"; what follows the space is cut off before it is
    // stored.
    if (++n == 1) {
      EXPECT_EQ(text_of(trunks.get(1, s("reg_registrar"))), "sip.example");
    }
    // Step 6 names a plan that exists already. Index 0 says that no plan was created, yet the
    // entry was added to the existing one, with the trunk name gw stored as its row id 1 and id
    // pointing to plan 1.
    if (n == 6) {
      ASSERT_EQ(dial_plan_entry.size(), 1);
      int e = dial_plan_entry.first_row();
      EXPECT_EQ(text_of(dial_plan_entry.get(e, s("trunk"))), "1");
      EXPECT_EQ(text_of(dial_plan_entry.get(e, s("id"))), "1");
    }
    // The request sent id 1, the plan of a, and it was replaced by the new plan's own id 2. The
    // name gw is looked up among the trunks of b only and finds none, so the trunk stays empty.
    if (n == 8) {
      // The b entry stays on b's own plan and cannot route to a's trunk.
      int e = dial_plan_entry.find(s("pattern"), s("9*"));
      EXPECT_EQ(text_of(dial_plan_entry.get(e, s("id"))), "2");
      EXPECT_EQ(text_of(dial_plan_entry.get(e, s("trunk"))), "");
    }
  }
  // Only the deletions sent for the owning domain took effect: gw and plan are gone, while bgw and
  // bplan remain.
  EXPECT_FALSE(trunks.has_row(1));
  EXPECT_TRUE(trunks.has_row(2));
  EXPECT_EQ(dial_plan.size(), 1);
}

// An unknown user gives 404. 201 exists but has no call to transfer here, which gives 481, the SIP
// code for a call that does not exist.
TEST_F(soap_api, refer_call_reports_the_outcome) {
  extension(a, "201");
  EXPECT_EQ(inner(post(envelope("<ReferCallRequest><User>nobody@a.example</User><Destination>"
                                "sip:1@a.example</Destination></ReferCallRequest>"))),
            "<sns:ReferCallResponse><Ok>false</Ok><Code>404</Code></sns:ReferCallResponse>");
  EXPECT_EQ(inner(post(envelope("<ReferCallRequest><User>201@a.example</User><Destination>"
                                "sip:1@a.example</Destination></ReferCallRequest>"))),
            "<sns:ReferCallResponse><Ok>false</Ok><Code>481</Code></sns:ReferCallResponse>");
}

// A missing KeepPassword means keep, and so does TRUE in capitals, unlike Back in DBSearch. With
// "no" the password goes as well. The first name is cleared in the three cases, and the response
// element carries the name of the Set request.
TEST_F(soap_api, reset_keeps_the_password_unless_told_otherwise) {
  int ext = extension(a, "201");
  for (auto const& [keep, password] : {std::pair<std::string, std::string>{"", "pw"},
                                       {"<KeepPassword>TRUE</KeepPassword>", "pw"},
                                       {"<KeepPassword>no</KeepPassword>", ""}}) {
    // The reset in the previous round has emptied these, so they are filled again before each
    // request.
    set_extension_value(ext, s("password"), s("pw"));
    set_extension_value(ext, s("first_name"), s("Ann"));
    std::string text = inner(post(envelope("<ResetExtensionParameterRequest><Extension>201@a.example"
                                           "</Extension>" + keep + "</ResetExtensionParameterRequest>")));
    EXPECT_EQ(text, "<sns:SetExtensionParameterResponse><Ok>true</Ok>"
                    "</sns:SetExtensionParameterResponse>") << keep;
    EXPECT_EQ(text_of(extension_value(ext, s("password"))), password) << keep;
    EXPECT_EQ(text_of(extension_value(ext, s("first_name"))), "") << keep;
  }
  EXPECT_NE(inner(post(envelope("<ResetExtensionParameterRequest><Extension>201@typo</Extension>"
                                "</ResetExtensionParameterRequest>"))).find("<Ok>false</Ok>"),
            std::string::npos);
}

TEST_F(soap_api, paging_groups_and_dial_plan_parameter) {
  reply r = post(envelope("<CreatePaging><Name>77</Name><Domain>a.example</Domain><mode>half</mode>"
                          "<ext>201 202</ext><colour>x</colour></CreatePaging>"));
  int paging = find_user(a, s("77"));
  ASSERT_NE(paging, 0);
  EXPECT_EQ(inner(r), "<sns:CreatePagingResponse><Index>" + std::to_string(paging) +
                          "</Index></sns:CreatePagingResponse>");
  // For a paging group the id column leads to a row in hoots. The ext list is stored as sent,
  // although neither 201 nor 202 exists at this point.
  int row = users.get(paging, s("id")).to_int();
  EXPECT_EQ(text_of(hoots.get(row, s("mode"))), "half");
  EXPECT_EQ(text_of(hoots.get(row, s("ext"))), "201 202");
  // The counterpart of DeletePaging on an extension: the name is right but the type is not, so the
  // group stays until DeletePaging removes it.
  EXPECT_NE(inner(post(envelope("<DeleteExtension><Extension>77</Extension><domain>a.example"
                                "</domain></DeleteExtension>"))).find("<Ok>false</Ok>"),
            std::string::npos);
  EXPECT_NE(inner(post(envelope("<DeletePaging><Name>77</Name><domain>a.example</domain>"
                                "</DeletePaging>"))).find("<Ok>true</Ok>"),
            std::string::npos);
  EXPECT_FALSE(users.has_row(paging));

  int ext = extension(a, "201");
  // The plan of b is created first on purpose: it gets id 1 and the plan of a gets id 2, and the
  // checks below depend on these numbers.
  post(envelope("<CreateDialplan><Name>bplan</Name><Domain>b.example</Domain></CreateDialplan>"));
  post(envelope("<CreateDialplan><Name>aplan</Name><Domain>a.example</Domain></CreateDialplan>"));
  // The plan is given by name and looked up in the domain of the extension, so bplan is refused.
  // For aplan the row id is stored, not the name.
  std::string const request = "<SetExtensionParameterRequest><Extension>201@a.example</Extension>"
                              "<Parameter>dial_plan</Parameter><Value>";
  EXPECT_NE(inner(post(envelope(request + "bplan</Value></SetExtensionParameterRequest>")))
                .find("<Ok>false</Ok>"),
            std::string::npos);
  EXPECT_NE(inner(post(envelope(request + "aplan</Value></SetExtensionParameterRequest>")))
                .find("<Ok>true</Ok>"),
            std::string::npos);
  EXPECT_EQ(text_of(users.get(ext, s("dial_plan"))), "2");
  // A raw dial_plan column on creation must name a plan of the same domain.
  int created = 0;
  // Plan 1 is the one of b. The extension is created all the same, and only the foreign plan is
  // dropped.
  post(envelope("<CreateExtension><Extension>202</Extension><Domain>a.example</Domain><dial_plan>1"
                "</dial_plan></CreateExtension>"));
  created = find_user(a, s("202"));
  EXPECT_EQ(text_of(users.get(created, s("dial_plan"))), "");
}

// A row with an event is a subscription: its type is the event name, and its Target shows the name
// 202 of the account in tuser, not the row id. Empty contacts and devices still appear as empty
// elements, whereas Target is left out when there is none.
TEST_F(soap_api, registrations_name_their_target) {
  int alice = extension(a, "201");
  int bob = extension(a, "202");
  int plain = registrations.new_row(false);
  registrations.set(plain, s("fuser"), str(alice, 0));
  registrations.set(plain, s("contact"), s("sip:201@h"), true);
  int watch = registrations.new_row(false);
  registrations.set(watch, s("fuser"), str(alice, 0));
  registrations.set(watch, s("tuser"), str(bob, 0));
  registrations.set(watch, s("event"), s("dialog"), true);
  EXPECT_EQ(inner(post(envelope("<GetRegistrations><extension>201</extension><DOMAIN>a.example"
                                "</DOMAIN></GetRegistrations>"))),
            "<sns:GetRegResponse><Registration><Type>REGISTER</Type><Contact>sip:201@h</Contact>"
            "<Device></Device></Registration><Registration><Type>dialog</Type><Target>202</Target>"
            "<Contact></Contact><Device></Device></Registration></sns:GetRegResponse>");
}

}  // namespace
