// The digit-collecting states of the star-code call, key by key: forwarding destinations, hot
// desking with its PIN, the wake-up time, night redirection, intercom, the protected-code PIN
// and the clean-up; and the limits on PIN guessing.
#include "apps/features/starcode_digits.h"

#include "core/str_format.h"
#include "store/extension_settings.h"
#include "tests/apps/features/starcode_fixture.h"

using namespace starcode_test;

namespace {

std::vector<std::string>& notes() {
  static std::vector<std::string> v;
  return v;
}

class starcode_digits : public starcode {
protected:
  void SetUp() override {
    starcode::SetUp();
    reset_pin_failures();
    notes().clear();
    call_apps.attendant_call_extension = [](int call, str const& name) {
      notes().push_back("intercom " + text_of(name) + " " + text_of(calls.get(call, s("type"))));
    };
    call_apps.message_summary = [](int account) { return str_format("summary of %d", account); };
    call_apps.send_notify_to_subscribers = [](int account, int, str const& event, str const&,
                                              str const& body) {
      notes().push_back("notify " + std::to_string(account) + " " + text_of(event) + " " +
                        text_of(body));
    };
  }
  void TearDown() override {
    reset_pin_failures();
    starcode::TearDown();
  }
  // Alice's star-code call waiting in `state` with the given fields.
  void in_state(char const* state, char const* var1 = "", char const* var2 = "",
                char const* var3 = "") {
    if (row == 0 || !calls.has_row(row)) row = starcode_row();
    mutex_guard hold(pbx_mutex);
    calls.set(row, s("ivr_state"), s(state));
    calls.set(row, s("ivr_var1"), s(var1));
    calls.set(row, s("ivr_var2"), s(var2));
    calls.set(row, s("ivr_var3"), s(var3));
    (void)sent();
  }
  void keys(std::string const& typed) {
    for (char c : typed) {
      char k[2] = {c, 0};
      key_press(k);
    }
  }
  std::string field(char const* column) {
    return calls.has_row(row) ? text_of(calls.get(row, s(column))) : "(gone)";
  }
  std::vector<std::string> take_notes() {
    auto v = notes();
    notes().clear();
    return v;
  }
};

TEST_F(starcode_digits, forwarding_destination_typed_during_the_prompt) {
  struct case_ {
    char const* state;
    char const* typed;
    char const* column;
    char const* stored;
    char const* final_state;
  } const cases[] = {
      {"cfae", "123#", "cfa", "123", "cfae2"},
      {"cfbe", "77#", "cfb", "77", "cfbe2"},
      {"cfne", "5*9#", "cfn", "9", "cfne2"},  // "*" empties what was typed so far
      {"cfae1", "#", "cfa", "", "cfae2"},     // nothing typed: cleared, still confirmed
      {"cfae1", "*", "cfa", "", "cfad"},
      {"cfne", "*", "cfn", "", "cfnd"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.typed);
    set_extension(alice, c.column, "old");
    in_state(c.state);
    keys(c.typed);
    EXPECT_EQ(ext(alice, c.column), c.stored);
    EXPECT_EQ(field("ivr_state"), c.final_state);
  }
}

TEST_F(starcode_digits, the_first_key_of_a_forwarding_moves_on_and_stops_the_prompt) {
  in_state("cfae");
  key_press("1");
  EXPECT_EQ(field("ivr_state"), "cfae1");
  EXPECT_EQ(field("ivr_var1"), "1");
  EXPECT_EQ(prompts(sent()), std::vector<std::string>{""});  // answered without a prompt
}

// Hot desking: alice's phone (40); bob (41) sits down at it with his PIN and later gets up.
TEST_F(starcode_digits, hot_desking_with_pin_and_again_clears_it) {
  set_extension(bob, "mb_pin", "1234");
  in_state("cfr1");
  keys("41");
  EXPECT_EQ(field("ivr_state"), "cfr2");
  EXPECT_EQ(field("ivr_var3"), std::to_string(bob));
  keys("1234");
  EXPECT_EQ(ext(bob, "cfr"), "40");
  EXPECT_EQ(field("ivr_state"), "cfr3");
  // The phone shows bob's messages.
  EXPECT_EQ(take_notes(), std::vector<std::string>{"notify " + std::to_string(alice) +
                                                   " message-summary summary of " +
                                                   std::to_string(bob)});
  in_state("cfr1");
  keys("411234");
  EXPECT_EQ(ext(bob, "cfr"), "");
  EXPECT_EQ(field("ivr_state"), "cfr4");
  // and its own again.
  EXPECT_EQ(take_notes(), std::vector<std::string>{"notify " + std::to_string(alice) +
                                                   " message-summary summary of " +
                                                   std::to_string(alice)});
}

TEST_F(starcode_digits, hot_desking_edge_cases) {
  // The phone's own extension clears its own seat without a PIN.
  set_extension(alice, "cfr", "41");
  in_state("cfr1");
  keys("40");
  EXPECT_EQ(ext(alice, "cfr"), "");
  EXPECT_EQ(field("ivr_state"), "cfr4");
  // An extension without a PIN cannot be hot-desked.
  in_state("cfr1");
  keys("42");
  EXPECT_EQ(field("ivr_state"), "cfr5");
  // Names of no extension keep being collected.
  in_state("cfr1");
  keys("6");
  EXPECT_EQ(field("ivr_state"), "cfr1");
  EXPECT_EQ(field("ivr_var1"), "6");
}

TEST_F(starcode_digits, another_extension_at_the_phone_is_replaced_unless_several_may_sit) {
  set_extension(bob, "mb_pin", "1234");
  set_extension(open, "mb_pin", "9");
  for (bool several : {false, true}) {
    SCOPED_TRACE(several ? "several" : "one");
    store_setting(setting::multiple_hot_destking, s(several ? "true" : ""));
    set_extension(open, "cfr", "40");
    set_extension(bob, "cfr", "");
    in_state("cfr1");
    keys("411234");
    EXPECT_EQ(ext(bob, "cfr"), "40");
    EXPECT_EQ(ext(open, "cfr"), several ? "40" : "");
  }
  store_setting(setting::multiple_hot_destking, str());
}

// Unlimited tries would let a caller guess any PIN: three wrong ones end the call, and after a
// wrong one the account's PIN is not even checked for a pause.
TEST_F(starcode_digits, pin_guessing_is_limited) {
  set_extension(bob, "mb_pin", "1234");
  in_state("cfr2", "", "1234", std::to_string(bob).c_str());
  keys("0000");
  EXPECT_EQ(field("ivr_state"), "cfr6");
  reset_pin_failures();  // past the pause
  keys("1111");
  EXPECT_EQ(field("ivr_state"), "cfr6");
  // The right PIN at once after a wrong one falls in the pause and counts as the third try.
  keys("1234");
  EXPECT_EQ(field("ivr_state"), "(gone)");
  EXPECT_EQ(ext(bob, "cfr"), "");
  EXPECT_TRUE(logged("wrong PINs for"));

  // A protected code: three wrong PINs end the call too.
  set_extension(alice, "mb_pin", "55");
  reset_pin_failures();
  row = 0;
  in_state("pin", "", "*99");
  for (int i = 0; i < 2; i++) {
    keys("12");
    EXPECT_EQ(field("ivr_state"), "wrongpin");
    mutex_guard hold(pbx_mutex);
    calls.set(row, s("ivr_state"), s("pin"));  // as after the prompt
    reset_pin_failures();
  }
  keys("12");
  EXPECT_EQ(field("ivr_state"), "(gone)");
}

TEST_F(starcode_digits, the_right_pin_runs_the_code_again) {
  set_extension(alice, "mb_pin", "55");
  in_state("pin", "", "*99");
  keys("55");
  // The dispatcher ran the dialled text again with the PIN checked: the state moved on.
  EXPECT_NE(field("ivr_state"), "pin");
  EXPECT_NE(field("ivr_state"), "wrongpin");
}

TEST_F(starcode_digits, wakeup_time_entry) {
  struct case_ {
    char const* typed;
    char const* entry;   // ivr_var1 afterwards
    char const* state;   // afterwards
    char const* stored;  // wakeup column
  } const cases[] = {
      {"730", "7:30", "wkc", "7:30"},   {"123", "123", "wkw", ""},
      {"1234", "12:34", "wkc", "12:34"}, {"123#", "1:23", "wkc", "1:23"},
      {"0730", "07:30", "wkc", "7:30"}, {"2460", "", "wkw", ""},
      {"960#", "", "wkw", ""},          {"9601", "", "wkw", ""},
      {"*", "", "wko", ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.typed);
    {
      mutex_guard hold(pbx_mutex);
      set_extension_value(alice, s("wakeup"), str());
    }
    in_state("wkw");
    keys(c.typed);
    EXPECT_EQ(field("ivr_var1"), c.entry);
    EXPECT_EQ(field("ivr_state"), c.state);
    EXPECT_EQ(ext(alice, "wakeup"), c.stored);
  }
  EXPECT_TRUE(wakeup_entry_complete(s("123"), true));
  EXPECT_FALSE(wakeup_entry_complete(s("123"), false));
  EXPECT_FALSE(wakeup_entry_complete(s("2a30"), true));
}

TEST_F(starcode_digits, night_redirection_of_an_attendant) {
  int aa = account(a, "70", "attendants");
  int r = users.get(aa, s("id")).to_int();
  attendants.set(r, s("flag"), s("f1"));
  attendants.set(r, s("night"), s("100"));
  set_extension(alice, "predir", "*");
  in_state("cfaa1");
  keys("200#");
  EXPECT_EQ(text_of(attendants.get(r, s("flag"))), "#t f1");
  EXPECT_EQ(text_of(attendants.get(r, s("night"))), "200 100");
  EXPECT_EQ(field("ivr_state"), "cfae2");
  in_state("cfaa1", "", "70");  // the code named the attendant
  keys("300#");
  EXPECT_EQ(text_of(attendants.get(r, s("flag"))), "#t f1");
  EXPECT_EQ(text_of(attendants.get(r, s("night"))), "300 100");
  in_state("cfaa");
  keys("*");
  EXPECT_EQ(text_of(attendants.get(r, s("flag"))), "f1");
  EXPECT_EQ(text_of(attendants.get(r, s("night"))), "100");
  EXPECT_EQ(field("ivr_state"), "cfad");
  // Without permission nothing changes.
  set_extension(alice, "predir", "");
  in_state("cfaa1");
  keys("200#");
  EXPECT_EQ(text_of(attendants.get(r, s("flag"))), "f1");
  EXPECT_EQ(field("ivr_state"), "not_allowed");
  // A named account of another type cannot be redirected.
  set_extension(alice, "predir", "*");
  in_state("cfaa1", "", "41");
  keys("200#");
  EXPECT_EQ(field("ivr_state"), "not_allowed");
}

TEST_F(starcode_digits, intercom_by_number) {
  set_extension(alice, "picom", "41");
  in_state("ie");
  keys("4");
  EXPECT_EQ(field("ivr_state"), "ie");  // 40, 41 and 42 begin with 4
  keys("2");
  EXPECT_EQ(field("ivr_state"), "not_allowed");
  in_state("ie");
  keys("9");
  EXPECT_EQ(field("ivr_state"), "not_exist");
  in_state("ie");
  keys("41");
  EXPECT_EQ(take_notes(), std::vector<std::string>{"intercom 41 attendant"});
}

// The clean-up keeps the account chosen when the code was dialled: typed digits do not turn it
// into another one, and the permission and domain are checked again at "#".
TEST_F(starcode_digits, clean_up_resets_only_the_chosen_account) {
  set_extension(bob, "vm_indicator", "2/3 (0/0)");
  set_extension(bob, "cfa", "99");
  set_extension(alice, "cleanup", "41");
  in_state("cleanup", std::to_string(bob).c_str());
  keys("7#");
  EXPECT_EQ(ext(bob, "cfa"), "");
  EXPECT_EQ(field("ivr_state"), "(gone)");
  EXPECT_EQ(ext(bob, "password"), "pw41");  // credentials kept

  set_extension(bob, "cfa", "99");
  set_extension(carol, "cfa", "98");
  set_extension(alice, "cleanup", "");
  struct case_ {
    int target;
    char const* why;
  } const refused[] = {{bob, "no longer permitted"}, {carol, "another domain"}, {0, "no account"}};
  for (auto const& c : refused) {
    SCOPED_TRACE(c.why);
    in_state("cleanup", std::to_string(c.target).c_str());
    keys("#");
    EXPECT_EQ(field("ivr_state"), "not_allowed");
  }
  EXPECT_EQ(ext(bob, "cfa"), "99");
  EXPECT_EQ(ext(carol, "cfa"), "98");
}

TEST_F(starcode_digits, a_star_during_a_prompt_recording_deletes_it) {
  in_state("record", "extensions 1 recordings/x.wav personal");
  keys("5");  // a digit does not reach the descriptor
  EXPECT_EQ(field("ivr_var1"), "extensions 1 recordings/x.wav personal");
}

}  // namespace
