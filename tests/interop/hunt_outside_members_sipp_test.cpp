// Hunt group members beyond the desk phones, on the running exchange, with sipp standing in for
// the providers behind the trunks: members' cell phones ring only inside their hours (the local
// times come from time zones this test writes, so the outcome does not hang on the clock), and
// an outside member's call fails over by the dial plan on a 503 and not on a 486.
#include <ctime>
#include <thread>

#include "tests/interop/hunt_group_fixture.h"

namespace {

using namespace hunt_test;

// The shell command of a provider behind a trunk: sipp on `port` playing `scenario` (a file of
// tests/interop/data) for one call, its messages in "<name>.msg" and its errors in "<name>.err".
// The answering one hangs up as soon as the BYE is answered (sipp's own uas lingers 4 s).
std::string provider(exchange const& pbx, std::string const& scenario, int port,
                     std::string const& name) {
  return "timeout 40 sipp -sf " + test_support::source_path("interop/data/" + scenario) +
         " -key user " + name + " -i 127.0.0.1 -p " + std::to_string(port) +
         " -m 1 -nostdin -timeout 20 -timeout_error -trace_msg -message_file " + pbx.dir + "/" +
         name + ".msg -trace_err -error_file " + pbx.dir + "/" + name +
         ".err < /dev/null > /dev/null 2>&1";
}

// A time zone file of two zones without daylight time: in "Velmora/Noon" it is about 12:00 now,
// in "Velmora/Night" about 22:00, whatever the clock of the machine says.
std::string noon_and_night_zones() {
  long const time_of_day = static_cast<long>(std::time(nullptr) % 86400);
  auto zone = [&](char const* name, long local) {
    return std::string("  <zone name=\"") + name + "\">\n    <gmt_offset>" +
           std::to_string(local - time_of_day) +
           "</gmt_offset>\n    <dst_offset>0</dst_offset>\n  </zone>\n";
  };
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<timezones>\n" +
         zone("Velmora/Noon", 12 * 3600) + zone("Velmora/Night", 22 * 3600) + "</timezones>\n";
}

// Extension `row` (101 is 2, 102 is 3) hunted on its cell phone `number` from 10:00 to 14:00 every
// day, in time zone `zone` (empty: the domain's).
std::string hunted_cell(int row, char const* number, std::string const& zone) {
  std::string const r = std::to_string(row);
  std::string rows = "<SetEntry table=\"extensions\" row=\"" + r + "\">" +
                     column("cell_hunt", "true") + column("cell_night", "specify") +
                     column("tz", zone);
  for (char const* day : {"sun", "mon", "tue", "wed", "thu", "fri", "sat"})
    rows += column(("hours_" + std::string(day)).c_str(), "10:00-14:00");
  return rows + "</SetEntry>\n<SetEntry table=\"cells\" row=\"" + r + "\">" +
         column("number", number) + column("user", r) + "</SetEntry>\n";
}

// Both members of stage 1 have only cell phones (no phone registered): the one whose local time
// is inside its hours rings over the trunk, the other stays silent. The domain's zone decides
// for 101, 102's own zone for 102; swapping them swaps the cell that rings.
TEST_F(hunt_group_sipp, cells_ring_only_inside_their_hours) {
  struct entry {
    char const* domain_zone;
    char const* zone_102;
    char const* rung;
    char const* silent;
  } const table[] = {
      {"Velmora/Noon", "Velmora/Night", "0301111", "0302222"},
      {"Velmora/Night", "Velmora/Noon", "0302222", "0301111"},
  };
  for (entry const& e : table) {
    SCOPED_TRACE(e.domain_zone);
    int const port = test_support::free_port_in(31500, 31999);
    start(group_rows(column("st1_ext", "101 102") + column("st1_dur", "20")) +
              softphone_test::provider_trunk_rows(port) +
              "<SetEntry table=\"domains\" row=\"1\">" + column("tz", e.domain_zone) +
              "</SetEntry>\n" + hunted_cell(2, "0301111", "") +
              hunted_cell(3, "0302222", e.zone_102),
          std::string("hunt_cells_") + e.rung, {{"html/timezones.xml", noon_and_night_zones()}}, {});
    if (HasFatalFailure() || IsSkipped()) return;
    int answered = -1;
    std::thread cell([&] {
      answered = test_support::run_command(provider(pbx, "hunt/answer_uas.xml", port, "cell"));
    });
    EXPECT_TRUE(test_support::wait_for_port(port, false));
    int const caller = call();
    cell.join();
    std::string const trace = test_support::read_file(pbx.dir + "/cell.msg");
    EXPECT_EQ(caller, 0) << test_support::read_file(pbx.dir + "/caller.err") << pbx.log().substr(0, 8000);
    EXPECT_EQ(answered, 0) << test_support::read_file(pbx.dir + "/cell.err");
    EXPECT_NE(trace.find(std::string("INVITE sip:") + e.rung + "@"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(std::string(e.silent) + "@"), std::string::npos) << trace;
    EXPECT_EQ(count("Hunt group 500 started 1 calls"), 1) << pbx.log().substr(0, 8000);
    EXPECT_TRUE(pbx.call_ports_released()) << pbx.log_tail(8000);
  }
}

// The outside member 0301234 goes out through the first of two trunks, which fail over on 5xx
// only. A 503 from the first provider sends the call on to the second, which answers; a 486
// ends that member's leg, so the stages move on and the final target 103 answers instead.
TEST_F(hunt_group_sipp, outside_member_fails_over_by_the_dial_plan) {
  for (int code : {503, 486}) {
    SCOPED_TRACE(code);
    int const first = test_support::free_port_in(31500, 31999);
    int second = first;
    while (second == first) second = test_support::free_port_in(31500, 31999);
    start(group_rows(column("st1_ext", "0301234") + column("st1_dur", "20") +
                     column("st4_ext", "103")) +
              softphone_test::trunk_chain_rows({"127.0.0.1:" + std::to_string(first),
                                                "127.0.0.1:" + std::to_string(second)},
                                               "only_5xx"),
          "hunt_outside_" + std::to_string(code), {}, {2});
    if (HasFatalFailure() || IsSkipped()) return;
    int refused = -1, answered = -1;
    std::string const refusing = "trunk_" + std::to_string(code) + "_uas.xml";
    std::thread a([&] {
      refused = test_support::run_command(provider(pbx, refusing, first, "first"));
    });
    std::thread b([&] {
      answered = test_support::run_command(
          code == 503 ? provider(pbx, "hunt/answer_uas.xml", second, "second")
                      : sipp_command(pbx, "hunt/answer_uas.xml", phones[2], "-m 1 -key user 103",
                                     "m103", 20));
    });
    EXPECT_TRUE(test_support::wait_for_port(first, false));
    EXPECT_TRUE(test_support::wait_for_port(code == 503 ? second : phones[2], false));
    int const caller = call();
    a.join();
    b.join();
    EXPECT_EQ(caller, 0) << test_support::read_file(pbx.dir + "/caller.err") << pbx.log().substr(0, 8000);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(answered, 0) << pbx.log().substr(0, 8000);
    EXPECT_NE(test_support::read_file(pbx.dir + "/first.msg").find("INVITE sip:0301234@"),
              std::string::npos);
    // The second provider: rung after the 503 only.
    std::string const second_address = "127.0.0.1:" + std::to_string(second);
    EXPECT_EQ(pbx.log().find("to <sip:0301234@" + second_address) != std::string::npos,
              code == 503)
        << pbx.log().substr(0, 8000);
    EXPECT_EQ(count("Hunt member returns error code"), code == 503 ? 0 : 1);
    EXPECT_EQ(count("Hunt Group 500: Moving to next stage"), code == 503 ? 1 : 4);
    EXPECT_TRUE(pbx.call_ports_released()) << pbx.log_tail(8000);
  }
}


}  // namespace
