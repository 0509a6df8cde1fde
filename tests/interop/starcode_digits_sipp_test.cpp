// Digits keyed after a star code, on the running exchange with sipp phones: hot desking (305
// sits down at 201's phone with its PIN, 201's next call goes out as 305, the same keys get it
// up again), three wrong PINs ending the call, forwarding destinations typed after the code and
// cleared by "*", and the night redirection of an attendant, a hunt group and an agent group.
#include "tests/interop/starcode_sipp.h"

namespace {

using namespace starcode_sipp;

// Users rows (and extensions rows) 3 to 13; the attendant, hunt and agent group accounts 20-22.
std::string const rows =
    extension_rows(3, "201") + extension_rows(4, "305", column("mb_pin", "4321")) +
    extension_rows(5, "306", column("mb_pin", "8765")) + extension_rows(6, "202") +
    extension_rows(7, "206") + extension_rows(8, "211") + extension_rows(9, "212") +
    extension_rows(10, "203", column("predir", "*")) + extension_rows(11, "207") +
    extension_rows(12, "102") + extension_rows(13, "208") +
    account_rows(20, "500", "attendants", 1, column("flag", "") + column("night", "")) +
    account_rows(21, "510", "hunts", 1, column("flag", "") + column("night", "")) +
    account_rows(22, "520", "acds", 1, column("flag", "") + column("night", ""));

TEST(starcode_digits_sipp, hot_desking_forwarding_and_night_service) {
  exchange_with_codes x;
  if (!x.start("starcode_digits", rows)) return;
  int const phone100 = x.sip_port(), phone101 = x.sip_port(), phone102 = x.sip_port();
  ASSERT_TRUE(x.register_device("100", phone100)) << x.diagnostics("register-100");
  ASSERT_TRUE(x.register_device("101", phone101)) << x.diagnostics("register-101");
  ASSERT_TRUE(x.register_device("102", phone102)) << x.diagnostics("register-102");

  // 201 calls 100; the From that 100's phone sees.
  auto caller_seen_by_100 = [&](std::string const& name) {
    int answered = -1;
    std::thread phone = x.answer(phone100, name + "-100", answered);
    EXPECT_EQ(x.call("201", "100", "", true, name), 0) << x.diagnostics(name);
    phone.join();
    EXPECT_EQ(answered, 0) << x.diagnostics(name + "-100");
    return invite_from(x.messages(name + "-100"));
  };

  auto hot_desking = [&] {
    EXPECT_EQ(x.call("201", "*70", "3054321", false, "desk-in"), 0) << x.diagnostics("desk-in");
    EXPECT_TRUE(x.stored_becomes("extensions", 4, "cfr", "201")) << x.diagnostics("desk-in");
    EXPECT_TRUE(x.logged("Extension 305 sets hot desking to 201"));
    EXPECT_NE(caller_seen_by_100("desk-call").find("sip:305@"), std::string::npos)
        << x.messages("desk-call-100");
    // The same keys again: 305 gets up, and 201 calls as itself.
    EXPECT_EQ(x.call("201", "*70", "3054321", false, "desk-out"), 0) << x.diagnostics("desk-out");
    EXPECT_TRUE(x.stored_becomes("extensions", 4, "cfr", "")) << x.diagnostics("desk-out");
    EXPECT_TRUE(x.logged("Extension 305 cleared hot desking"));
    EXPECT_NE(caller_seen_by_100("own-call").find("sip:201@"), std::string::npos)
        << x.messages("own-call-100");
  };

  // Three wrong PINs: the exchange ends the call, 306 stays where it was.
  auto pin_guessing = [&] {
    EXPECT_EQ(x.call("207", "*70", "306000011112222", false, "guess"), 0)
        << x.diagnostics("guess");
    EXPECT_TRUE(x.logged("3 wrong PINs for")) << x.diagnostics("guess");
    EXPECT_EQ(x.stored("extensions", 5, "cfr"), "");
  };

  // 202 forwards to 101 by keying the number after the code; 206's call to 202 then rings 101;
  // "*" after the code clears it.
  auto forward_always = [&] {
    EXPECT_EQ(x.call("202", "*71", "101#", false, "cfa-set"), 0) << x.diagnostics("cfa-set");
    EXPECT_TRUE(x.stored_becomes("extensions", 6, "cfa", "101")) << x.diagnostics("cfa-set");
    int answered = -1;
    std::thread phone = x.answer(phone101, "cfa-call-101", answered);
    EXPECT_EQ(x.call("206", "202", "", true, "cfa-call"), 0) << x.diagnostics("cfa-call");
    phone.join();
    EXPECT_EQ(answered, 0) << x.diagnostics("cfa-call-101");
    EXPECT_NE(invite_from(x.messages("cfa-call-101")).find("sip:206@"), std::string::npos)
        << x.messages("cfa-call-101");
    EXPECT_EQ(x.call("202", "*71", "*", false, "cfa-clear"), 0) << x.diagnostics("cfa-clear");
    EXPECT_TRUE(x.stored_becomes("extensions", 6, "cfa", "")) << x.diagnostics("cfa-clear");
  };

  // Busy and no-answer destinations, "*" in the middle starting the number again.
  struct forwarding {
    char const *user, *code, *keys, *column, *stored;
    int row;
  } const forwardings[] = {
      {"211", "*73", "77#", "cfb", "77", 8},
      {"212", "*75", "5*9#", "cfn", "9", 9},
  };
  auto forward_busy_and_no_answer = [&] {
    for (auto const& f : forwardings) {
      std::string const name = std::string("forward-") + f.column;
      EXPECT_EQ(x.call(f.user, f.code, f.keys, false, name), 0) << x.diagnostics(name);
      EXPECT_TRUE(x.stored_becomes("extensions", f.row, f.column, f.stored)) << x.diagnostics(name);
    }
  };

  // 208 calls `group`; true when 102's phone rang for it and took the call.
  auto reaches_102 = [&](std::string const& group) {
    int answered = -1;
    std::string const name = "night-call-" + group;
    std::thread phone = x.answer(phone102, name + "-102", answered);
    EXPECT_EQ(x.call("208", group, "", true, name), 0) << x.diagnostics(name);
    phone.join();
    return answered == 0 && invite_from(x.messages(name + "-102")).find("sip:208@") != std::string::npos;
  };

  // 203 (predir "*") redirects the attendant, hunt group and agent group at night to 102, whose
  // phone then takes the calls to the hunt group and the attendant; then the attendant alone
  // goes to 100 ("*80500"), and "*" clears them all.
  auto night_service = [&] {
    EXPECT_EQ(x.call("203", "*80", "102#", false, "night-all"), 0) << x.diagnostics("night-all");
    for (char const* table : {"attendants", "hunts", "acds"}) {
      EXPECT_TRUE(x.stored_becomes(table, 1, "flag", "#t")) << table << x.diagnostics("night-all");
      EXPECT_EQ(x.stored(table, 1, "night"), "102") << table;
    }
    EXPECT_TRUE(reaches_102("510")) << x.diagnostics("night-call-510-102");
    EXPECT_TRUE(reaches_102("500")) << x.diagnostics("night-call-500-102");
    EXPECT_EQ(x.call("203", "*80500", "100#", false, "night-one"), 0) << x.diagnostics("night-one");
    EXPECT_TRUE(x.stored_becomes("attendants", 1, "night", "100")) << x.diagnostics("night-one");
    EXPECT_EQ(x.stored("hunts", 1, "night"), "102");
    EXPECT_EQ(x.call("203", "*80", "*", false, "night-off"), 0) << x.diagnostics("night-off");
    for (char const* table : {"attendants", "hunts", "acds"}) {
      EXPECT_TRUE(x.stored_becomes(table, 1, "flag", "")) << table << x.diagnostics("night-off");
      EXPECT_EQ(x.stored(table, 1, "night"), "") << table;
    }
  };

  run_side_by_side({{"hot desking", hot_desking},
                    {"PIN guessing", pin_guessing},
                    {"forwarding", forward_always},
                    {"busy and no-answer forwarding", forward_busy_and_no_answer},
                    {"night service", night_service}});
  EXPECT_TRUE(x.pbx.call_ports_released()) << x.pbx.log().substr(0, 40000);
}

}  // namespace
