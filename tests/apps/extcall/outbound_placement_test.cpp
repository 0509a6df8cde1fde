#include "apps/extcall/outbound_placement.h"

#include <gtest/gtest.h>

#include "apps/extcall/extcall_call.h"
#include "apps/extcall/number_formats.h"
#include "apps/extcall/trunk_rates.h"
#include "callctl/call_applications.h"
#include "presence/registration_lookup.h"
#include "store/trunk_rows.h"
#include "tests/callctl/callctl_fixture.h"

namespace {

using namespace callctl_test;

class placement : public callctl_bus {
protected:
  int plan = 0, call = 0;

  void SetUp() override {
    callctl_bus::SetUp();
    register_number_formats();
    trunks.set(gateway, s("reg_registrar"), s("sip.provider.example"));
    trunks.set(gateway, s("reg_user"), s("4930777"));
    trunks.set(gateway, s("reg_pass"), s("trunkpw"));
    trunks.set(gateway, s("glob"), s("plus"), true);
    plan = dial_plan.new_row(false);
    dial_plan.set(plan, s("name"), s("office"));
    dial_plan.set(plan, s("domain"), str(a, 0), true);
    users.set(alice, s("dial_plan"), str(plan, 0), true);
    mutex_guard hold(pbx_mutex);
    call = create_call_row(s("in1#5"), s("<sip:40@a.example>;tag=x"), s("<sip:0301234@a.example>"),
                           false, str());
    calls.set(call, s("domain"), str(a, 0));
    (void)sent();
  }
  void TearDown() override {
    number_globaliser = nullptr;
    number_display_formatter = nullptr;
    callctl_bus::TearDown();
  }
  void rule(int preference, std::string const& selector, char const* pattern,
            char const* replacement) {
    int r = dial_plan_entry.new_row(false);
    dial_plan_entry.set(r, s("id"), str(plan, 0));
    dial_plan_entry.set(r, s("preference"), s(std::to_string(preference)));
    dial_plan_entry.set(r, s("trunk"), s(selector));
    dial_plan_entry.set(r, s("pattern"), s(pattern));
    dial_plan_entry.set(r, s("replacement"), s(replacement), true);
  }
  placement_result place(char const* destination, int& leg, int start = INT_MIN) {
    mutex_guard hold(pbx_mutex);
    return place_outbound_call(leg, call, alice, s(destination), str(), start);
  }
  std::string gw() const { return std::to_string(gateway); }
};

TEST_F(placement, trunk_failover_rule) {
  for (auto const& [rule_text, code, allowed] :
       std::vector<std::tuple<char const*, int, bool>>{{"only_5xx", 408, true},
                                                       {"only_5xx", 404, false},
                                                       {"only_5xx", 486, false},
                                                       {"only_5xx", 500, true},
                                                       {"only_5xx", 503, true},
                                                       {"always", 404, true},
                                                       {"never", 503, false},
                                                       {"", 503, false}}) {
    trunks.set(gateway, s("failover"), s(rule_text), true);
    EXPECT_EQ(trunk_allows_failover(gateway, code), allowed) << rule_text << " " << code;
  }
}

TEST_F(placement, trunk_leg_goes_out_with_its_credentials) {
  rule(10, gw(), "0*", "+49*");
  int leg = 0;
  ASSERT_EQ(place("0301234", leg), placement_started);
  message m = only_sent();
  EXPECT_EQ(m.name, "StartDialog");
  EXPECT_EQ(m.get("URI"), "sip:+49301234@sip.provider.example;user=phone");
  EXPECT_EQ(m.get("Trunk"), gw());
  EXPECT_EQ(m.get("Username"), "4930777");
  EXPECT_EQ(m.get("Password"), "trunkpw");
  EXPECT_EQ(m.get("OtherSide"), "in1#5");
  EXPECT_EQ(m.get("Identity"), "<sip:4930777@sip.provider.example>");
  ASSERT_NE(leg, 0);
  EXPECT_EQ(cell(leg, "id"), m.get("CallID"));
  EXPECT_EQ(cell(leg, "reference"), "in1#5");
  EXPECT_EQ(cell(leg, "trunk"), gw());
  EXPECT_EQ(cell(leg, "dp_prio"), "10");
  EXPECT_EQ(cell(leg, "rf"), "0301234");
  EXPECT_EQ(cell(leg, "rd"), "");  // no rates: no charging
  EXPECT_EQ(cell(leg, "rc"), std::to_string(alice));
}

TEST_F(placement, rates_and_credit) {
  rule(10, gw(), "*", "");
  import_trunk_rates(gateway, s("Berlin,030,0.10,,0.05\n"));
  int leg = 0;
  EXPECT_EQ(place("0401234", leg), placement_no_rate);
  EXPECT_TRUE(sent().empty());
  users.set(alice, s("credit"), s("0.14"), true);
  EXPECT_EQ(place("0301234", leg), placement_no_credit);
  users.set(alice, s("credit"), s("0.15"), true);  // exactly upfront plus one period
  ASSERT_EQ(place("0301234", leg), placement_started);
  EXPECT_EQ(cell(leg, "rp"), "0.10");
  EXPECT_EQ(cell(leg, "rd"), "60");
  EXPECT_EQ(cell(leg, "cost"), "0.05");
}

TEST_F(placement, co_lines_busy_fail_over_or_refuse) {
  rule(10, gw(), "0*", "");
  int other = trunk(a, "backup");
  trunks.set(other, s("reg_registrar"), s("backup.example"), true);
  rule(20, std::to_string(other), "0*", "");
  set_trunk_co_lines(gateway, s("l1"), s(""));
  for (int l : colines.select(s("trunk"), str(gateway, 0), no_limit, 0, false))
    colines.set(l, s("call"), s("999"), true);
  int leg = 0;
  trunks.set(gateway, s("failover"), s("never"), true);
  EXPECT_EQ(place("0301234", leg), placement_impossible);
  trunks.set(gateway, s("failover"), s("always"), true);
  ASSERT_EQ(place("0301234", leg), placement_started);
  EXPECT_EQ(cell(leg, "trunk"), std::to_string(other));
  EXPECT_EQ(cell(leg, "dp_prio"), "20");
}

TEST_F(placement, no_route_and_local_system) {
  int leg = 0;
  EXPECT_EQ(place("0301234", leg), placement_no_route);
  rule(10, "-", "0900*", "");
  rule(20, "*", "*", "");
  EXPECT_EQ(place("0900123", leg), placement_no_route);
  int far = account(b, "+4940777", "extensions");
  (void)far;
  ASSERT_EQ(place("0407" "77", leg), placement_started);
  message m = only_sent();
  EXPECT_EQ(m.get("OutboundProxy"), "sip:loopback");
  EXPECT_EQ(m.get("Trunk"), "0");
  EXPECT_EQ(m.get("PrivacyStyle"), "rfc3325");
  EXPECT_EQ(cell(leg, "trunk"), "lo");
}

TEST_F(placement, extension_rule_needs_a_registration) {
  rule(10, "+", "8*", "\\1");
  int leg = 0;
  EXPECT_EQ(place("841", leg), placement_impossible);  // bob has no registration
  EXPECT_EQ(place("899", leg), placement_no_route);
}

// An extension whose redirection names another account rings that account's phones (for the
// extension), with the internal ring tone; without redirection its own phones ring.
TEST_F(placement, extension_rule_rings_the_redirection_target) {
  call_apps.redirection_target = redirection_target;
  call_apps.ring_tone_name = [](str const& type) {
    return type == "internal" ? s("inside-tone") : s("other-tone");
  };
  rule(10, "+", "8*", "\\1");
  auto phone = [](int account, char const* contact) {
    int r = registrations.new_row(false);
    registrations.set(r, s("tuser"), str(account, 0));
    registrations.set(r, s("contact"), s(contact));
    registrations.set(r, s("callid"), s(std::string("reg-") + contact), true);
  };
  phone(bob, "sip:41@10.0.0.41");
  phone(open, "sip:42@10.0.0.42");
  for (char const* cfr : {"42", ""}) {
    SCOPED_TRACE(cfr);
    set_extension(bob, "cfr", cfr);
    int leg = 0;
    ASSERT_EQ(place("841", leg), placement_started);
    message m = only_sent();
    EXPECT_EQ(m.get("URI"), *cfr ? "sip:42@10.0.0.42" : "sip:41@10.0.0.41");
    EXPECT_EQ(m.get("AlertInfo"), "inside-tone");
    EXPECT_EQ(cell(leg, "extension"), std::to_string(bob));
  }
  call_apps = call_application_entries();
}

// The external-call application over the bus: a number that names no account is dialled
// through the dial plan; the leg's failure with failover tries the next rule, else ends the call.
TEST_F(placement, external_call_fails_over_then_ends) {
  extcall_call_register();
  rule(10, gw(), "0*", "");
  int other = trunk(a, "backup");
  rule(20, std::to_string(other), "0*", "");
  trunks.set(gateway, s("failover"), s("always"), true);
  {
    mutex_guard hold(pbx_mutex);
    calls.set(call, s("ivr_user"), str(alice, 0));
    calls.set(call, s("type"), s("extcall"));
    extcall(s("in1#5")).start(s("0301234"));
  }
  std::string leg_key;
  for (message const& m : sent())
    if (m.name == "StartDialog") leg_key = m.get("CallID");
  ASSERT_FALSE(leg_key.empty());
  EXPECT_EQ(cell(call, "ivr_state"), "noise");
  feed("DialogResponse", {{"Call-ID", leg_key}, {"Code", "503"}, {"Explanation", "Down"},
                          {"CSeq", "1"}, {"Method", "INVITE"}});
  bool started = false;
  for (message const& m : sent()) started |= m.name == "StartDialog" && m.get("Trunk") == std::to_string(other);
  EXPECT_TRUE(started);
}

}  // namespace
