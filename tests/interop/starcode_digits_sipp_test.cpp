// Digits keyed after a star code, on the running exchange with sipp phones: hot desking (305
// sits down at 201's phone with its PIN, the phone shows 305's messages, rings for 305's calls,
// 201's next call goes out as 305, the same keys get it up again), three wrong PINs ending the
// call, forwarding destinations typed after the code (also by INFO) and cleared by "*".
#include "tests/interop/starcode_sipp.h"

namespace {

using namespace starcode_sipp;

// Users rows (and extensions rows) 3 to 15.
std::string const rows =
    extension_rows(3, "201") +
    extension_rows(4, "305", column("mb_pin", "4321") + column("vm_indicator", "2/1 (0/0)")) +
    extension_rows(5, "306", column("mb_pin", "8765")) + extension_rows(6, "202") +
    extension_rows(7, "206") + extension_rows(8, "211") + extension_rows(9, "212") +
    extension_rows(11, "207") + extension_rows(14, "209") + extension_rows(15, "216");

TEST(starcode_digits_sipp, hot_desking_and_forwarding) {
  exchange_with_codes x;
  if (!x.start("starcode_digits", rows)) return;
  int const phone100 = x.sip_port(), phone101 = x.sip_port();
  int const phone201 = x.sip_port();
  ASSERT_TRUE(x.register_device("201", phone201)) << x.diagnostics("register-201");
  ASSERT_TRUE(x.register_device("100", phone100)) << x.diagnostics("register-100");
  ASSERT_TRUE(x.register_device("101", phone101)) << x.diagnostics("register-101");

  // 201 calls 100; the From that 100's phone sees.
  auto caller_seen_by_100 = [&](std::string const& name) {
    return invite_from(x.call_answered_at(phone100, "201", "100", "", name));
  };

  // The same keys twice from 201: 305 sits down (the phone shows 305's messages, 201 calls as
  // 305, and a call to 305 rings 201's phone), then gets up (the phone shows its own messages
  // again, and 201 calls as itself).
  struct desk_step {
    char const *name, *cfr, *logged, *summary_of, *waiting, *calls_as;
  } const desk_steps[] = {
      {"desk-in", "201", "Extension 305 sets hot desking to 201", "sip:305@localhost", "yes",
       "sip:305@"},
      {"desk-out", "", "Extension 305 cleared hot desking", "sip:201@localhost", "no",
       "sip:201@"},
  };
  auto hot_desking = [&] {
    for (auto const& d : desk_steps) {
      std::string const name = d.name;
      int notified = -1;
      std::thread phone = x.notified(phone201, name + "-201", notified);
      EXPECT_EQ(x.call("201", "*70", "3054321", false, name), 0) << x.diagnostics(name);
      phone.join();
      EXPECT_EQ(notified, 0) << x.diagnostics(name + "-201");
      EXPECT_TRUE(x.stored_becomes("extensions", 4, "cfr", d.cfr)) << x.diagnostics(name);
      EXPECT_TRUE(x.logged(d.logged));
      std::string const summary = x.messages(name + "-201");
      EXPECT_NE(summary.find(std::string("Message-Account: ") + d.summary_of), std::string::npos)
          << summary;
      EXPECT_NE(summary.find(std::string("Messages-Waiting: ") + d.waiting), std::string::npos)
          << summary;
      EXPECT_NE(caller_seen_by_100(name + "-call").find(d.calls_as), std::string::npos)
          << x.messages(name + "-call-phone");
      if (*d.cfr != 0) {
        EXPECT_NE(x.call_answered_at(phone201, "209", "305", "", "desk-ring"), "");
      }
    }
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
    std::string const rung = x.call_answered_at(phone101, "206", "202", "", "cfa-call");
    EXPECT_NE(invite_from(rung).find("sip:206@"), std::string::npos) << rung;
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

  // Keys by INFO: a Signal of two characters is no key and leaves the number alone.
  auto keys_by_info = [&] {
    EXPECT_EQ(x.call_keying_by_info("216", "*71", "info"), 0) << x.diagnostics("info");
    EXPECT_TRUE(x.stored_becomes("extensions", 15, "cfa", "1")) << x.diagnostics("info");
  };

  run_side_by_side({{"keys by INFO", keys_by_info},
                    {"hot desking", hot_desking},
                    {"PIN guessing", pin_guessing},
                    {"forwarding", forward_always},
                    {"busy and no-answer forwarding", forward_busy_and_no_answer}});
  EXPECT_TRUE(x.pbx.call_ports_released()) << x.pbx.log_tail(40000);
}

}  // namespace
