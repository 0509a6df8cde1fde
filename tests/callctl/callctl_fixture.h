// A bus-level harness for call control: a fresh store with one domain, a few accounts and
// trunks; GetDialogPolicy and GetDialogState go in through the control half's dispatcher, and
// what call control posts to the server half comes back as parsed messages.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "apps/extcall/extcall_register.h"
#include "bus/bus.h"
#include "callctl/call_rows.h"
#include "callctl/callctl_register.h"
#include "callctl/incoming_call.h"
#include "core/setting_values.h"
#include "core/xml_element.h"
#include "store/account_admin.h"
#include "store/domain_admin.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "tests/bus/bus_fixture.h"
#include "tests/store/admin_fixture.h"

namespace callctl_test {

using store_test::s;
using store_test::text_of;

// One message that call control posted: its name and its fields in document order.
struct message {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
  // When a field occurs more than once, the last one wins, because the loop runs to the end. A
  // missing field and an empty one both give an empty string; has() tells them apart.
  std::string get(char const* field) const {
    std::string value;
    for (auto const& f : fields)
      if (f.first == field) value = f.second;
    return value;
  }
  bool has(char const* field) const {
    for (auto const& f : fields)
      if (f.first == field) return true;
    return false;
  }
  // Names stay in document order and repeated ones are kept, so a test can check the exact layout
  // of a message.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto const& f : fields) out.push_back(f.first);
    return out;
  }
};

// What the router was handed.
struct routed {
  int account;
  int row;
  std::string uri, to;
};

// The list is a static inside an inline function, so all test sources that include this header
// share one copy. It outlives a single test, which is why SetUp empties it; the same holds for the
// sample counter and the replaced pairs.
inline std::vector<routed>& routed_calls() {
  static std::vector<routed> calls_routed;
  return calls_routed;
}
// Returned by reference so that the recorder can count it up and SetUp can assign 0 to it.
inline int& usage_samples() {
  static int n = 0;
  return n;
}
// Pairs of {row, old} in the order of the calls. SetUp leaves replaced_call_handler null, so pairs
// arrive only in a test that installs record_replaced itself.
inline std::vector<std::pair<int, int>>& replaced() {
  static std::vector<std::pair<int, int>> pairs;
  return pairs;
}

// Converts the texts to std::string at once, so a test can compare them after the routing call has
// returned.
inline void record_route(int account, int row, str const& uri, str const& to) {
  routed_calls().push_back({account, row, text_of(uri), text_of(to)});
}
// Only the number of samples counts here; the arguments are dropped.
inline void record_usage(str const&, uint32_t, int, int) { usage_samples()++; }
inline bool record_replaced(int row, int old) {
  replaced().push_back({row, old});
  return true;
}

// Germany in miniature: national numbers lose their 0, local ones get the area code.
inline str test_globaliser(str const& country, str const& area, str const& number) {
  // The test for "00" must come before the one for "0". With country 49, "004420" gives "+4420";
  // taken by the second branch it would become "+4904420". "03012" gives "+493012" there.
  if (number.starts_with("00")) return str("+") + number.substr_from(2);
  if (number.starts_with("0")) return str("+") + country + number.substr_from(1);
  // The area code may be stored with its leading 0, which has no place after the country code:
  // with 49 and "030", the local number "12" becomes "+493012".
  str a = area.starts_with("0") ? area.substr_from(1) : area;
  return str("+") + country + a + number;
}

class callctl_bus : public store_test::admin_store {
protected:
  int a = 0;              // a.example, also "localhost"; 49 / 030; e911 "911 112"
  int b = 0;              // b.example
  int alice = 0;          // extension 40 in a, password "secret"
  int bob = 0;            // extension 41 in a, password "pw41", trusted address
  int open = 0;           // extension 42 in a, neither password nor trusted address
  int hunt = 0;           // hunt group 60 in a
  int carol = 0;          // extension 40 in b, password "pwb"
  int gateway = 0;        // trunk into a
  int trusted_trunk = 0;  // trunk into a with redirect "true"

  void SetUp() override {
    // The base goes first here and last in TearDown, so everything this class creates or changes
    // lies within the base's own set-up.
    admin_store::SetUp();
    number_globaliser = test_globaliser;
    call_usage_recorder = record_usage;
    call_router = record_route;
    replaced_call_handler = nullptr;
    account_state_notifier = nullptr;
    routed_calls().clear();
    replaced().clear();
    usage_samples() = 0;
    // These settings are emptied here and again in TearDown, so a value set by one test does not
    // reach the next one, nor a test of another fixture.
    for (setting n : {setting::codec_lock, setting::max_calls, setting::allow_open_extensions,
                      setting::diversion_style})
      store_setting(n, str());
    a = domain("a.example", "localhost");
    b = domain("b.example", "");
    domains.set(a, s("country_code"), s("49"));
    domains.set(a, s("area_code"), s("030"));
    domains.set(a, s("e911"), s("911 112"), true);
    alice = extension(a, "40", "secret", "");
    bob = extension(a, "41", "pw41", "127.0.0.1");
    open = extension(a, "42", "", "");
    hunt = account(a, "60", "hunts");
    carol = extension(b, "40", "pwb", "");
    gateway = trunk(a, "gw");
    trusted_trunk = trunk(a, "tt");
    trunks.set(trusted_trunk, s("redirect"), s("true"), true);
    // Registration is repeated for each test because TearDown swaps the handler table for an empty
    // one.
    callctl_register();
    extcall_register();
    (void)bus_test::take_srv_queue();
  }
  void TearDown() override {
    number_globaliser = nullptr;
    call_usage_recorder = nullptr;
    call_router = nullptr;
    replaced_call_handler = nullptr;
    for (setting n : {setting::codec_lock, setting::max_calls, setting::allow_open_extensions,
                      setting::diversion_style})
      store_setting(n, str());
    // A default-constructed table drops what the two register calls in SetUp put in. An event fed
    // after this point would no longer meet those handlers.
    ctrl_handlers = ctrl_handler_table();
    (void)bus_test::take_srv_queue();
    admin_store::TearDown();
  }

  // The check for 0 is an EXPECT in a helper, so a failed creation is reported but the test
  // carries on with 0 as its domain.
  static int domain(char const* name, char const* aliases) {
    web_session session = admin_in(0);
    int d = create_domain(session, s(name), s(aliases));
    EXPECT_NE(d, 0);
    return d;
  }
  // An account takes two rows: one in users, and one in the table named by type, whose row number
  // is stored as text in the users column "id". The returned number is the users row, not the row
  // in the type's table.
  static int account(int d, char const* name, char const* type) {
    web_session session = admin_in(d);
    int u = create_user(session, {s(name)}, s(type));
    EXPECT_NE(u, 0);
    users.set(u, s("id"), str(find_table(s(type)).new_row(true), 0), true);
    return u;
  }
  static int extension(int d, char const* name, char const* password, char const* trusted) {
    int u = account(d, name, "extensions");
    // Password and trusted address belong to the extensions row, so the link in "id" is followed
    // first. The function still returns the users row, which is what alice, bob and the others
    // hold.
    int r = users.get(u, s("id")).to_int();
    extensions.set(r, s("password"), s(password));
    extensions.set(r, s("auth_adr"), s(trusted), true);
    return u;
  }
  // Takes the account number, as held in alice or bob, and finds the extensions row itself;
  // passing an extensions row number would follow the wrong link.
  static void set_extension(int account, char const* column, char const* value) {
    extensions.set(users.get(account, s("id")).to_int(), s(column), s(value), true);
  }
  // Unlike accounts, a trunk is written straight into its table with no admin session. Its row
  // number is what events carry as text in their Trunk field.
  static int trunk(int d, char const* name) {
    int t = trunks.new_row(false);
    trunks.set(t, s("name"), s(name));
    trunks.set(t, s("domain"), str(d, 0), true);
    return t;
  }

  // Posts one event to the control half as the server half would, and lets it run.
  static void feed(char const* name, std::vector<std::pair<char const*, std::string>> const& f) {
    str body = str("<sns:") + str(name) + str(">");
    for (auto const& field : f)
      body += str("<") + str(field.first) + str(">") + xml_escape(s(field.second)) + str("</") +
              str(field.first) + str(">");
    body += str("</sns:") + str(name) + str(">");
    // Held through the whole dispatch, so the handlers run under pbx_mutex. Callers here need not
    // take it first.
    mutex_guard hold(pbx_mutex);
    ctrl_dispatch(srv_envelope(body));
  }
  // The Trunk field is sent even when trunk_text is empty, whereas state() leaves an empty trunk
  // out.
  static void policy(std::string const& from, std::string const& trunk_text,
                     std::string const& key = "p1#7") {
    feed("GetDialogPolicy", {{"From", from},
                             {"To", "<sip:41@a.example>"},
                             {"Call-ID", key},
                             {"Transport", "udp:127.0.0.1:5060"},
                             {"Trunk", trunk_text}});
  }
  // The defaults describe a plain call from 40 to 41 in a.example; a test changes only the members
  // it is about. The members without a default stay empty and are not sent.
  struct invite {
    std::string key = "c1#100", uri = "sip:41@a.example", from = "<sip:40@a.example>;tag=f1",
                to = "<sip:41@a.example>", trunk, replaces, identity, id, privacy;
  };
  static void state(invite const& i) {
    std::vector<std::pair<char const*, std::string>> f = {{"Call-ID", i.key},
                                                          {"From", i.from},
                                                          {"To", i.to},
                                                          {"URI", i.uri},
                                                          {"Transport", "udp:127.0.0.1:5062"},
                                                          {"Codec", "0"}};
    // An empty member means the field is absent, so an event with a present but empty Trunk or
    // Replaces has to go through feed().
    if (!i.trunk.empty()) f.push_back({"Trunk", i.trunk});
    if (!i.replaces.empty()) f.push_back({"Replaces", i.replaces});
    if (!i.identity.empty()) f.push_back({"Identity", i.identity});
    if (!i.id.empty()) f.push_back({"Id", i.id});
    if (!i.privacy.empty()) f.push_back({"Privacy", i.privacy});
    feed("GetDialogState", f);
  }

  // Everything call control posted since the last call, parsed.
  static std::vector<message> sent() {
    // Taking the queue empties it, so a second call returns only what was posted in between. SetUp
    // drains it too, which keeps messages caused by the set-up out of the first result.
    std::vector<message> out;
    for (std::string const& envelope : bus_test::take_srv_queue()) {
      std::string body = bus_test::body_of(envelope);
      message m;
      // For "<sns:X><A>1</A></sns:X>" open_end is 6 and close is 15, so the tag is "sns:X", the
      // name "X" and the inner part the 8 characters "<A>1</A>". The search for "</" runs from the
      // end because the fields have closing tags of their own.
      size_t open_end = body.find('>');
      size_t close = body.rfind("</");
      // A body without an opening and a closing tag is skipped silently, so the result can be
      // shorter than the queue.
      if (open_end == std::string::npos || close == std::string::npos) continue;
      std::string tag = body.substr(1, open_end - 1);
      // Without a prefix find() gives npos, and adding 1 wraps to 0, so the whole tag becomes the
      // name.
      m.name = tag.substr(tag.find(':') + 1);
      str inner = s(body.substr(open_end + 1, close - open_end - 1));
      bus_fields fields(inner);
      for (int i = 0; i < fields.count(); i++)
        m.fields.push_back({text_of(fields.name(i)), text_of(fields.value(i))});
      out.push_back(m);
    }
    return out;
  }
  // Drains the queue like sent(). If the count is not one, the failure is recorded and the test
  // continues with the first message or an empty one.
  static message only_sent() {
    auto all = sent();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? message() : all.front();
  }
  // This hides the base class's cell(), which takes a table as well; tests that read other tables
  // must write admin_store::cell.
  static std::string cell(int row, char const* column) {
    return text_of(calls.get(row, s(column)));
  }
  // The key is the Call-ID text as fed, such as "c1#100".
  static int row_of(std::string const& key) { return calls.find(s("id"), s(key)); }
  // Fills the calls table with n primary rows in domain d.
  static void busy_calls(int n, int d) {
    // Takes pbx_mutex itself. The ids start at "busy0#1" on each call, so a second call in one
    // test would reuse them.
    mutex_guard hold(pbx_mutex);
    for (int i = 0; i < n; i++) {
      int r = create_call_row(s("busy" + std::to_string(i) + "#1"), str(), str(), false, str());
      calls.set(r, s("domain"), str(d, 0));
    }
  }
};

}  // namespace callctl_test
