// TAPI line events: actions inside an x-tapi subscription (MakeCall, Drop, CloseCall) as they
// arrive over the bus, and the LINE_CALLSTATE bodies sent for the states of a bound leg.
#include "presence/tapi_events.h"

#include <string>
#include <vector>

#include "callctl/call_rows.h"
#include "core/time_value.h"
#include "presence/registration_admission.h"
#include "store/account_lookup.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

// The hook lambdas capture nothing, so what they are told goes into these function-local statics.
// They live as long as the program, which is why SetUp clears both.
std::vector<std::string>& started() {
  static std::vector<std::string> v;
  return v;
}
std::vector<int>& dropped() {
  static std::vector<int> v;
  return v;
}

// Puts recorders in place of the hooks through which an action would start or end a call, so a
// test sees what was asked for without setting up a real call. Subscriptions are laid straight
// into the table, actions go in over the bus, and the NOTIFYs are read back from it.
class tapi_events : public callctl_bus {
protected:
  void SetUp() override {
    callctl_bus::SetUp();
    presence_register();
    tapi_register();
    started().clear();
    dropped().clear();
    // Installed after tapi_register, so nothing that call puts into the hooks can replace the
    // recorders.
    tapi_click_to_dial_starter = [](int account, str const& user, str const& destination,
                                    str const& line) {
      // One string per dial: account, user, destination, and the line in brackets so that an empty
      // line still shows, as in "40 41 []".
      started().push_back(std::to_string(account) + " " + text_of(user) + " " +
                          text_of(destination) + " [" + text_of(line) + "]");
      return str();
    };
    tapi_call_dropper = [](int row) { dropped().push_back(row); };
  }
  void TearDown() override {
    // The hooks are globals; left set, they would carry this test's recorders into the next
    // fixture.
    tapi_click_to_dial_starter = nullptr;
    tapi_call_dropper = nullptr;
    tapi_call_state_sender = nullptr;
    callctl_bus::TearDown();
  }
  // Writes the row by hand instead of subscribing through a request. The account is both watcher
  // and watched, and the date lies 60 seconds ahead so that the row does not run out during the
  // test. It takes pbx_mutex itself, so the tests call it before they take the lock.
  static int subscription(int account, char const* event, char const* call_id) {
    mutex_guard hold(pbx_mutex);
    int row = registrations.new_row(false);
    registrations.set(row, s("domain"), str(user_domain(account), 0));
    registrations.set(row, s("fuser"), str(account, 0));
    registrations.set(row, s("tuser"), str(account, 0));
    registrations.set(row, s("event"), s(event));
    registrations.set(row, s("callid"), s(call_id));
    registrations.set(row, s("contact"), s("sip:driver@192.0.2.9"));
    registrations.set(row, s("date"),
                      (rtimestamp::current() + rtimestamp::from_seconds(60)).to_hex(), true);
    return row;
  }
  static void action(std::string const& call_id, std::string const& body) {
    feed("TAPI", {{"Call-ID", call_id}, {"State", body}});
  }
  // Where each NOTIFY went and its body.
  static std::vector<std::string> notifies() {
    std::vector<std::string> v;
    // sent() hands over what has gathered since its last call; the tests below drop older messages
    // with a bare sent() first.
    for (auto const& m : sent())
      if (m.name == "SendNotify") {
        EXPECT_EQ(m.get("Event"), "x-tapi");
        EXPECT_EQ(m.get("Type"), "application/x-tapi");
        v.push_back(m.get("CallID") + " " + m.get("Body"));
      }
    return v;
  }
};

// The address is cut down before dialling. A leading plus stays, so "+4 (5) 6" gives "+456", while
// a later one goes, so "0+1" gives "01". Field names and the action are matched without regard to
// case, a missing Line gives an empty line, and an address without a digit dials nothing.
TEST_F(tapi_events, make_call_dials_the_address_digits) {
  subscription(alice, "x-tapi", "drv1");
  // Same account, other event: when this dialog is refused below, only the event can be the
  // reason.
  subscription(alice, "message-summary", "mwi1");
  std::string alice_id = std::to_string(alice);
  struct case_ {
    char const* body;
    std::string started;  // "" nothing
  } const cases[] = {
      {"Action: MakeCall\r\nLine: 3\r\nAddress: +4 (5) 6\r\n", alice_id + " 40 +456 [3]"},
      {"action: makecall\r\nline: 4\r\naddress: 0+1\r\n", alice_id + " 40 01 [4]"},
      {"Action: MakeCall\r\nAddress: 41\r\n", alice_id + " 40 41 []"},
      {"Action: MakeCall\r\nLine: 3\r\nAddress: abc\r\n", ""},  // letters only: nothing to dial
      {"Action: MakeCall\r\nLine: 3\r\nAddress: +\r\n", ""},
      {"Action: Transfer\r\nLine: 3\r\nAddress: 41\r\n", ""},
      {"Line: 3\r\nAddress: 41\r\n", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.body);
    action("drv1", c.body);
    // The whole vector is compared, so an action that dialled twice would fail as well.
    EXPECT_EQ(started(), c.started.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.started});
    started().clear();
  }
  // The same action in a message-summary dialog, or an unknown dialog, does nothing.
  action("mwi1", "Action: MakeCall\r\nLine: 3\r\nAddress: 41\r\n");
  action("nobody", "Action: MakeCall\r\nLine: 3\r\nAddress: 41\r\n");
  EXPECT_TRUE(started().empty());
}

// The leg is found through its tapi cell, which holds the account, a space and the line. The
// dropper must be given the row of the primary call, not that of the leg.
TEST_F(tapi_events, drop_ends_the_primary_call_of_the_bound_leg) {
  subscription(alice, "x-tapi", "drv1");
  int primary, leg;
  {
    mutex_guard hold(pbx_mutex);
    primary = create_call_row(s("p1#1"), s("<sip:40@a.example>"), s("<sip:41@a.example>"), false,
                              str());
    // The last argument names the primary by its call id and so ties this leg to p1#1.
    leg = create_call_row(s("l1#1"), s("<sip:40@a.example>"), s("<sip:41@a.example>"), false,
                          s("p1#1"));
    calls.set(leg, s("tapi"), s(std::to_string(alice) + " "));
  }
  action("drv1", "Action: Drop\r\nLine: 7\r\n");  // no call on line 7
  EXPECT_TRUE(dropped().empty());
  action("drv1", "Action: Drop\r\nLine:\r\n");  // the empty line the legs were bound to
  ASSERT_EQ(dropped().size(), 1u);
  EXPECT_EQ(dropped()[0], primary_call_row(leg));
  mutex_guard hold(pbx_mutex);
  calls.remove_row(leg);
  calls.remove_row(primary);
}

// The driver that asked gets the LINE_CLOSE too, along with the account's other one. The vector is
// ordered, so drv1 has to come before drv2, as they were created.
TEST_F(tapi_events, close_call_reaches_only_the_accounts_own_drivers) {
  subscription(alice, "x-tapi", "drv1");
  subscription(alice, "x-tapi", "drv2");
  subscription(bob, "x-tapi", "drv3");
  (void)sent();
  action("drv1", "Action: CloseCall\r\nLine: 12\r\n");
  std::string close = "Message: LINE_CLOSE\r\nLine: 12\r\n";
  EXPECT_EQ(notifies(), (std::vector<std::string>{"drv1 " + close, "drv2 " + close}));
}

TEST_F(tapi_events, every_call_state_has_its_body) {
  subscription(alice, "x-tapi", "drv1");
  subscription(alice, "x-tapi", "drv2");
  subscription(bob, "x-tapi", "drv3");
  // Param2 with the outbound origin goes with the four states of a call being set up or talking;
  // the held and dial tone states carry Param1 alone.
  std::string out = "\r\nParam2: LINECALLORIGIN_OUTBOUND\r\n";
  std::string head = "Message: LINE_CALLSTATE\r\nLine: 5\r\nParam1: ";
  struct case_ {
    char const* state;
    std::string param;
  } const cases[] = {
      {"ringback", "LINECALLSTATE_OFFERING" + out},
      {"alerting", "LINECALLSTATE_RINGBACK" + out},
      {"connected", "LINECALLSTATE_CONNECTED" + out},
      {"holding", "LINECALLSTATE_CONNECTED" + out},
      {"onhold", "LINECALLSTATE_ONHOLD\r\n"},
      {"park", "LINECALLSTATE_ONHOLD\r\n"},
      {"seized", "LINECALLSTATE_DIALTONE\r\n"},
      {"idle", "LINECALLSTATE_DISCONNECTED\r\nParam2: LINEDISCONNECTMODE_NORMAL\r\n"},
      {"", "LINECALLSTATE_DISCONNECTED\r\nParam2: LINEDISCONNECTMODE_NORMAL\r\n"},
  };
  mutex_guard hold(pbx_mutex);
  int leg = create_call_row(s("l1#1"), s("<sip:40@a.example>"), s("<sip:41@a.example>"), false,
                            str());
  (void)sent();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.state);
    // Only the cell is written, which sends nothing by itself, so the NOTIFYs counted below come
    // from the direct call that follows.
    calls.set(leg, s("state"), s(c.state));
    // The text has the form of a tapi cell: the account selects the subscriptions and the 5
    // becomes the Line field.
    send_tapi_call_state(leg, s(std::to_string(alice) + " 5"));
    // Twice: once per subscription of the account; the other account hears nothing.
    EXPECT_EQ(notifies(), (std::vector<std::string>{"drv1 " + head + c.param,
                                                    "drv2 " + head + c.param}));
  }
  calls.remove_row(leg);
  // A leg that is gone reports the disconnect.
  send_tapi_call_state(leg, s(std::to_string(alice) + " 5"));
  std::vector<std::string> gone = notifies();
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_NE(gone[0].find("LINEDISCONNECTMODE_NORMAL"), std::string::npos);
}

TEST_F(tapi_events, call_control_reports_state_changes_of_bound_legs) {
  // TearDown empties this hook after each test, so it must have been filled again during this
  // test's SetUp.
  EXPECT_EQ(tapi_call_state_sender, &send_tapi_call_state);
  subscription(alice, "x-tapi", "drv1");
  mutex_guard hold(pbx_mutex);
  int leg = create_call_row(s("l1#1"), s("<sip:40@a.example>"), s("<sip:41@a.example>"), false,
                            str());
  calls.set(leg, s("tapi"), s(std::to_string(alice) + " 2"));
  (void)sent();
  set_call_state(leg, s("connected"));
  std::vector<std::string> n = notifies();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_NE(n[0].find("Line: 2\r\nParam1: LINECALLSTATE_CONNECTED"), std::string::npos);
  calls.remove_row(leg);
}

}  // namespace
