// Dialog-info: the state, direction and lamp table, the entries by account type, and documents
// that xmllint validates against the RFC 4235 schema even when URIs hold & < " ' and Call-IDs
// hold < >.
#include "presence/dialog_info.h"

#include <string>

#include "callctl/call_rows.h"
#include "tests/callctl/callctl_fixture.h"
#include "tests/support/test_support.h"

using namespace callctl_test;

namespace {

// Checks the way from call rows to the XML that lamps are driven by. The helper stores a leg,
// call_dialog turns it into an entry as seen by one watched account, dialog_info_lamp_element
// renders that entry, and dialog_info_document wraps the elements. collect_dialogs instead finds
// the rows of an account itself, and what it gathers depends on the type of the account.
class dialog_info : public callctl_bus {
protected:
  int row(std::string const& key, char const* state, int extension, std::string const& reference = "",
          char const* from = "\"Al\" <sip:40@a.example>;tag=1", char const* to = "<sip:41@a.example>") {
    mutex_guard hold(pbx_mutex);
    int r = create_call_row(s(key), s(from), s(to), false, s(reference));
    calls.set(r, s("state"), s(state));
    // Extension 0 leaves the column unset, as for a primary row whose legs carry the accounts and
    // name it in their reference.
    if (extension != 0) calls.set(r, s("extension"), str(extension, 0));
    return r;
  }
  static std::string element(dialog_entry const& e) {
    return text_of(dialog_info_lamp_element(e, 0));
  }
};

TEST_F(dialog_info, state_direction_and_lamp_as_a_table) {
  struct {
    char const* state;
    bool own;  // placed by the watched account
    char const *direction, *lamp;
  } const cases[] = {
      {"connected", true, "recipient", "on"},   {"connected", false, "recipient", "on"},
      {"ringback", true, "recipient", "on"},    {"alerting", true, "initiator", "on"},
      {"alerting", false, "recipient", "pickup"}, {"onhold", true, "initiator", "hold"},
      {"onhold", false, "recipient", "on"},     {"holding", true, "initiator", "on"},
      {"holding", false, "recipient", "hold"},  {"park", true, "recipient", "park"},
      {"Ringing", true, "recipient", "off"},    {"idle", true, "", ""},
  };
  int n = 0;
  for (auto const& c : cases) {
    // Alice is the watched account in each case; own only decides whose extension the leg carries.
    // The same state can so give two answers: "alerting" is initiator and on for her own leg, but
    // recipient and pickup for bob's.
    int r = row("d" + std::to_string(n++) + "#7", c.state, c.own ? alice : bob);
    dialog_entry e = call_dialog(r, alice);
    EXPECT_EQ(e.call, r);
    EXPECT_EQ(text_of(e.direction), c.direction) << c.state << c.own;
    EXPECT_EQ(text_of(e.lamp), c.lamp) << c.state << c.own;
    if (std::string(c.state) != "idle") {
      // The Call-ID is the row key up to the "#", so "d0#7" gives "d0". The counter has already
      // moved on, hence n - 1.
      EXPECT_EQ(text_of(e.call_id), "d" + std::to_string(n - 1));
      EXPECT_EQ(text_of(e.from), "sip:40@a.example");
    }
  }
}

TEST_F(dialog_info, elements_by_lamp) {
  dialog_entry e;
  e.call_id = s("c1");
  e.direction = s("recipient");
  e.from = s("sip:40@a.example");
  e.to = s("sip:41@a.example");
  e.lamp = s("on");
  // For a recipient the from address is the remote party and the to address the local one; for an
  // initiator, as in the hold case below, the two change places.
  EXPECT_EQ(element(e),
            "<dialog id=\"c1\" call-id=\"c1\" direction=\"recipient\"><state>confirmed</state>"
            "<remote><identity>sip:40@a.example</identity><target uri=\"sip:40@a.example\"/>"
            "</remote><local><identity>sip:41@a.example</identity><target uri=\"sip:41@a.example\"/>"
            "</local></dialog>");
  // A held call stays confirmed; what marks it is the sip.rendering parameter with the value "no"
  // in both targets.
  e.lamp = s("hold");
  e.direction = s("initiator");
  EXPECT_EQ(element(e),
            "<dialog id=\"c1\" call-id=\"c1\" direction=\"initiator\"><state>confirmed</state>"
            "<local><identity>sip:40@a.example</identity><target uri=\"sip:40@a.example\"><param "
            "pname=\"sip.rendering\" pval=\"no\"/></target></local><remote><identity>"
            "sip:41@a.example</identity><target uri=\"sip:41@a.example\"><param pname=\""
            "sip.rendering\" pval=\"no\"/></target></remote></dialog>");
  // The entry still says initiator from the step before, yet a pickup element is written as
  // recipient with the from address on the remote side. It also ends in a line break, which the
  // two elements above do not.
  e.lamp = s("pickup");
  std::string early = element(e);
  EXPECT_EQ(early.substr(0, 79),
            "<dialog id=\"c1\" call-id=\"c1\" direction=\"recipient\"><state>early</state><remote>");
  EXPECT_EQ(early.substr(early.size() - 11), "</dialog>\r\n");
  for (char const* lamp : {"off", ""}) {
    e.lamp = s(lamp);
    EXPECT_EQ(element(e), "");
  }
}

TEST_F(dialog_info, entries_by_account_type) {
  // One call of alice with two legs: one entry.
  int p = row("x1#1", "connected", 0);
  // Both legs belong to alice and name x1#1 in their reference. The entry they share carries the
  // primary row p, not the row of a leg.
  row("x1l#2", "connected", alice, "x1#1");
  row("x1m#3", "alerting", alice, "x1#1");
  // A call parked on alice as an orbit.
  int parked = row("x2#1", "park", 0);
  // A parked call is tied to its orbit by ivr_user; its extension column stays unset.
  calls.set(parked, s("ivr_user"), str(alice, 0));
  std::vector<dialog_entry> list;
  collect_dialogs(list, alice);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].call, p);
  EXPECT_EQ(list[1].call, parked);
  EXPECT_EQ(text_of(list[1].lamp), "park");

  int flag = account(a, "50", "srvflags");
  // A service flag has no call of its own, so its state comes from this hook. "true" becomes one
  // entry with the Call-ID "dummy" and the lamp on; "false" still yields an entry, but one that
  // renders to nothing.
  dialog_service_flag_state = [](int) { return str("true"); };
  list.clear();
  collect_dialogs(list, flag);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(text_of(list[0].call_id), "dummy");
  EXPECT_EQ(text_of(list[0].lamp), "on");
  dialog_service_flag_state = [](int) { return str("false"); };
  list.clear();
  collect_dialogs(list, flag);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(element(list[0]), "");
  dialog_service_flag_state = nullptr;

  // An account of type colines yields no entries, not even one that renders to nothing.
  int line = account(a, "70", "colines");
  list.clear();
  collect_dialogs(list, line);
  EXPECT_TRUE(list.empty());
}

TEST_F(dialog_info, hostile_texts_give_schema_valid_documents) {
  if (!test_support::have_program("xmllint")) GTEST_SKIP() << "xmllint missing";
  int r1 = row("a<b>c#1", "connected", alice, "",
               "\"Q\" <sip:40@a.example;x=\"1\"&y='2'>", "<sip:41@a.example;z=<3>>");
  int r2 = row("d\"e'f#1", "alerting", bob, "", "<sip:o&o@a.example>", "<sip:4'1@a.example>");
  int r3 = row("g&h#1", "onhold", alice);
  // These two rows share the Call-ID "dup" once the part from "#" on is cut, so one document holds
  // two dialogs of the same Call-ID.
  int r4 = row("dup#1", "park", alice);
  int r5 = row("dup#2", "connected", bob);
  str elements;
  for (int r : {r1, r2, r3, r4, r5}) elements += dialog_info_lamp_element(call_dialog(r, alice), 0);
  // The elements go in as finished markup, while the address is raw text that the document has to
  // escape itself.
  std::string doc = text_of(dialog_info_document(7, s("sip:40@a.example;p=\"&<\""), elements));
  test_support::write_file("doc.xml", doc);
  std::string out;
  // The relative name doc.xml has to resolve to the file just written. The messages of xmllint are
  // redirected into the output so that a failure shows them.
  int rc = test_support::run_command(
      "xmllint --noout --schema " + test_support::source_path("presence/data/dialog-info.xsd") +
          " doc.xml 2>&1",
      &out);
  EXPECT_EQ(rc, 0) << out << "\n" << doc;
  // A valid document could still carry a wrong text, so the escaped Call-ID and the version are
  // looked up as well.
  EXPECT_NE(doc.find("id=\"a&lt;b&gt;c\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("version=\"7\" state=\"full\""), std::string::npos) << doc;
}

}  // namespace
